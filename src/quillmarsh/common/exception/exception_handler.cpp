// quillmarsh.common.exception.exception_handler: the catch-all handler for exceptions the framework leaves alone.
#include "runtime/def_statement.h"
#include "runtime/fast_paths.h"
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// async all_unknown_exception_handler(request, exc): the JSON error body, always with status 500.
py::object all_unknown_exception_handler(Args &a) {
    // The enum names the positional argument slots: request at 0 and exc at 1.
    enum { request, exc };
    py::object response_class = a.global("JSONResponse"_n);
    py::dict content;
    // Exceptions that carry a code attribute, such as BaseExceptionMixin subclasses with code set,
    // put it in the body. Anything else gets 500.
    set_item(content, "code"_n,
             call_hasattr(a.global("hasattr"_n), a[exc], "code"_n) ? attr(a[exc], "code"_n) : object(500_i));
    // msg is str(exc), whatever the exception's own message attributes hold.
    set_item(content, "msg"_n, call_str(a.global("str"_n), a[exc]));
    set_item(content, "data"_n, py::none());
    // The HTTP status is fixed at 500 whatever the body says. For example, a NotFoundError that
    // reaches this handler answers with status 500 and body code 404.
    return call(response_class, kw<"status_code">(500_i), kw<"content">(content));
}

py::object register_exception(Args &a) {
    enum { app };
    // @app.exception_handler(Exception): the decorator is evaluated before the def.
    py::object decorator = call_method(a[app], "exception_handler"_n, a.global("Exception"_n));
    py::object request_annotation = a.global("Request"_n);
    py::object exc_annotation = a.global("Exception"_n);
    static DefStatement handler_def;
    // The qualname is set so that the handler looks like a function nested inside
    // register_exception.
    py::object handler = handler_def.run(a, {request_annotation, exc_annotation}, [&] {
        return FunctionDef{
            .name = "all_unknown_exception_handler",
            .params = {{.name = "request", .annotation = request_annotation},
                       {.name = "exc", .annotation = exc_annotation}},
            .doc = "\n"
                   "        全局未知异常处理\n"
                   "\n"
                   "        :param request: FastAPI 请求对象\n"
                   "        :param exc: 未知异常\n"
                   "        :return:\n"
                   "        ",
            .body = &all_unknown_exception_handler,
            .is_async = true,
            .qualname = "register_exception.<locals>.all_unknown_exception_handler",
        };
    });
    // The decorator's result stays local: the application now holds the handler.
    call(decorator, handler);
    return py::none();
}

}  // namespace

void exec_quillmarsh_common_exception_exception_handler(Scope &g) {
    g.from_import("fastapi", {"FastAPI", "Request"});
    g.from_import("fastapi.exceptions", {"RequestValidationError"});
    g.from_import("pydantic", {"ValidationError"});
    g.from_import("starlette.exceptions", {"HTTPException"});

    g.from_import("quillmarsh.core.conf", {"settings"});

    g.from_import("fastapi.responses", {"JSONResponse"});

    // register_exception is the module's only function. It has to be called with the app before
    // the catch-all handler exists.
    g.def(FunctionDef{
        .name = "register_exception",
        .params = {{.name = "app", .annotation = g("FastAPI")}},
        .body = &register_exception,
    });
}

}  // namespace qm::modules
