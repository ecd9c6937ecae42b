// quillmarsh.common.exception.exception_handler: the catch-all handler for exceptions the framework leaves alone.
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// async all_unknown_exception_handler(request, exc): the JSON error body, always with status 500.
py::object all_unknown_exception_handler(Args &a) {
    py::object exc = a["exc"];
    py::object response_class = a.global("JSONResponse"_n);
    py::object code = py::bool_(a.global("hasattr"_n)(exc, "code")) ? exc.attr("code") : py::object(py::int_(500));
    py::dict content;
    content["code"] = code;
    content["msg"] = a.global("str"_n)(exc);
    content["data"] = py::none();
    return response_class(py::arg("status_code") = 500, py::arg("content") = content);
}

py::object register_exception(Args &a) {
    py::object app = a["app"];
    py::object decorator = app.attr("exception_handler")(a.global("Exception"_n));
    py::object handler = make_function(a.globals(), FunctionDef{
                                                        .name = "all_unknown_exception_handler",
                                                        .params = {{.name = "request", .annotation = a.global("Request"_n)},
                                                                   {.name = "exc", .annotation = a.global("Exception"_n)}},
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
                                                    });
    // The decorator's result stays local: the application now holds the handler.
    py::object registered = decorator(handler);
    (void)registered;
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

    g.def(FunctionDef{
        .name = "register_exception",
        .params = {{.name = "app", .annotation = g("FastAPI")}},
        .body = &register_exception,
    });
}

}  // namespace qm::modules
