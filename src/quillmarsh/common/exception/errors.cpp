// quillmarsh.common.exception.errors: the exceptions that end a request with an error answer.
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// super(<class of the method>, self): the class comes from the method's `__class__` cell.
py::object super_of(Args &a) { return a.global("super"_n)(a.cell(0), a[0]); }

// The keyword-only parameters shared by the BaseExceptionMixin family after `msg`.
std::vector<Param> data_and_background(ClassBody &b) {
    // Each call builds fresh Param objects, so callers can move them into their own vectors; both
    // parameters default to None, which makes data and background optional for every class that
    // uses them.
    return {
        {.name = "data", .annotation = b("Any"), .default_value = py::none(), .kind = ParamKind::keyword_only},
        {.name = "background",
         .annotation = b("BackgroundTask") | py::none(),
         .default_value = py::none(),
         .kind = ParamKind::keyword_only},
    };
}

// The headers parameter of the HTTPError family.
Param headers_param(ClassBody &b) {
    // The default None matters to TokenError, which swaps any falsy headers value for its own
    // Bearer dict.
    return {.name = "headers",
            .annotation = py::object(b("dict")[py::make_tuple(b("str"), b("Any"))]) | py::none(),
            .default_value = py::none(),
            .kind = ParamKind::keyword_only};
}

// __init__(self, *, msg: str = <msg_default>, data: Any = None, background: BackgroundTask | None = None)
FunctionDef mixin_init(ClassBody &b, py::object msg_default, Body body, py::tuple closure = py::tuple()) {
    // self is the only positional parameter; msg and everything after it must be passed by
    // keyword. BaseExceptionMixin passes None as the msg default, and each fixed-code class passes
    // its own text.
    std::vector<Param> params = {
        {.name = "self"},
        {.name = "msg", .annotation = b("str"), .default_value = std::move(msg_default), .kind = ParamKind::keyword_only},
    };
    // The shared parameters go after msg, giving the order self, msg, data, background that the
    // body functions below expect.
    for (Param &p : data_and_background(b)) params.push_back(std::move(p));
    // The closure becomes the method's cell list, and super_of reads cell 0 of it. Any body that
    // calls super_of therefore needs b.class_cell() here. BaseExceptionMixin___init__ never calls
    // super, so it gets the empty tuple.
    return FunctionDef{.name = "__init__", .params = std::move(params), .body = body, .closure = std::move(closure)};
}

// Arguments: self, msg, data, background.
py::object BaseExceptionMixin___init__(Args &a) {
    py::object self = a[0];
    // The arguments are stored as plain instance attributes. code is not set here: subclasses
    // either assign it on the instance or define it on the class.
    self.attr("msg") = a["msg"];
    self.attr("data") = a["data"];
    self.attr("background") = a["background"];
    return py::none();
}

// Arguments: self, code, msg, headers.
py::object HTTPError___init__(Args &a) {
    // HTTPException takes status_code and detail, so code and msg are renamed on the way through;
    // headers keeps its name.
    super_of(a).attr("__init__")(py::arg("status_code") = a["code"], py::arg("detail") = a["msg"],
                                 py::arg("headers") = a["headers"]);
    return py::none();
}

// Arguments: self, error, data, background.
py::object CustomError___init__(Args &a) {
    py::object self = a[0];
    // The code property of a CustomCodeBase member is element 0 of its value. For
    // CustomErrorCode.CAPTCHA_ERROR this gives 40001, and the msg read two lines below comes out
    // of t("error.captcha.error").
    self.attr("code") = a["error"].attr("code");
    // super here resolves through the class cell to the next __init__ after CustomError, which is
    // BaseExceptionMixin's; it stores msg, data and background.
    py::object init = super_of(a).attr("__init__");
    init(py::arg("msg") = a["error"].attr("msg"), py::arg("data") = a["data"],
         py::arg("background") = a["background"]);
    return py::none();
}

// Arguments: self, code, msg, data, background.
py::object RequestError___init__(Args &a) {
    py::object self = a[0];
    // code goes on the instance before the base init runs. Its default,
    // StandardResponseCode.HTTP_400 (400), was evaluated once, when the class was created.
    self.attr("code") = a["code"];
    super_of(a).attr("__init__")(py::arg("msg") = a["msg"], py::arg("data") = a["data"],
                                 py::arg("background") = a["background"]);
    return py::none();
}

// The classes with a fixed code. Arguments: self, msg, data, background.
py::object fixed_code_error___init__(Args &a) {
    // No code is assigned here. Instances read it from the class attribute that fixed_code_error
    // set, for example 404 for NotFoundError.
    super_of(a).attr("__init__")(py::arg("msg") = a["msg"], py::arg("data") = a["data"],
                                 py::arg("background") = a["background"]);
    return py::none();
}

// Arguments: self, msg, headers.
py::object TokenError___init__(Args &a) {
    py::object self = a[0];
    py::object init = super_of(a).attr("__init__");
    // self.code is TokenError's class attribute (401). It is read before HTTPException's init
    // runs, and that init sets status_code, not code.
    py::object code = self.attr("code");
    py::object headers = a["headers"];
    // Any falsy value gets the Bearer header, so an explicit empty dict is treated the same as
    // None.
    if (!py::bool_(headers)) {
        // A new dict for each instance, so that no two errors share their headers.
        py::dict bearer;
        bearer["WWW-Authenticate"] = "Bearer";
        headers = bearer;
    }
    // This goes to HTTPError.__init__, which passes 401 on as status_code.
    init(py::arg("code") = code, py::arg("msg") = a["msg"], py::arg("headers") = headers);
    return py::none();
}

// One of the BaseExceptionMixin subclasses whose code is a class attribute.
void fixed_code_error(Scope &g, const char *name, const char *doc, const char *code, const char *msg) {
    // The class is registered in the module scope under name, with BaseExceptionMixin as its only
    // base.
    g.cls(ClassDef{
        .name = name,
        .bases = py::make_tuple(g("BaseExceptionMixin")),
        .doc = doc,
        .body =
            [code, msg](ClassBody &b) {
                // code is looked up by attribute name when the class is created, so
                // StandardResponseCode must already be imported into the scope. For example,
                // "HTTP_404" yields the int 404.
                b.set("code", b("StandardResponseCode").attr(code));
                // msg becomes the default for the msg keyword. The class cell lets
                // fixed_code_error___init__ reach BaseExceptionMixin.__init__ through super.
                b.def(mixin_init(b, py::str(msg), &fixed_code_error___init__, py::make_tuple(b.class_cell())));
            },
    });
}

}  // namespace

void exec_quillmarsh_common_exception_errors(Scope &g) {
    g.from_import("typing", {"Any"});

    g.from_import("fastapi", {"HTTPException"});
    g.from_import("starlette.background", {"BackgroundTask"});

    // These names must be imported before any class body below runs, because the RequestError
    // defaults and fixed_code_error read StandardResponseCode at definition time.
    g.from_import("quillmarsh.common.response.response_code", {"CustomErrorCode", "StandardResponseCode"});

    g.cls(ClassDef{
        .name = "BaseExceptionMixin",
        .bases = py::make_tuple(g("Exception")),
        .doc = "基础异常混入类",
        .annotated = true,
        .body =
            [](ClassBody &b) {
                // code is only annotated here and given no value, so each subclass supplies it.
                b.annotate("code", b("int"));
                b.def(mixin_init(b, py::none(), &BaseExceptionMixin___init__));
            },
        .static_attributes = {"msg", "data", "background"},
    });

    // HTTPError derives from HTTPException and not from the mixin, so it has no data or
    // background.
    g.cls(ClassDef{
        .name = "HTTPError",
        .bases = py::make_tuple(g("HTTPException")),
        .doc = "HTTP 异常",
        .body =
            [](ClassBody &b) {
                // code has no default, so callers must always pass it by keyword.
                b.def(FunctionDef{
                    .name = "__init__",
                    .params = {{.name = "self"},
                               {.name = "code", .annotation = b("int"), .kind = ParamKind::keyword_only},
                               {.name = "msg",
                                .annotation = b("Any"),
                                .default_value = py::none(),
                                .kind = ParamKind::keyword_only},
                               headers_param(b)},
                    .body = &HTTPError___init__,
                    .closure = py::make_tuple(b.class_cell()),
                });
            },
    });

    g.cls(ClassDef{
        .name = "CustomError",
        .bases = py::make_tuple(g("BaseExceptionMixin")),
        .doc = "自定义异常",
        .body =
            [](ClassBody &b) {
                // error is required and keyword-only; code and msg both come from it.
                std::vector<Param> params = {
                    {.name = "self"},
                    {.name = "error", .annotation = b("CustomErrorCode"), .kind = ParamKind::keyword_only},
                };
                for (Param &p : data_and_background(b)) params.push_back(std::move(p));
                b.def(FunctionDef{.name = "__init__",
                                  .params = std::move(params),
                                  .body = &CustomError___init__,
                                  .closure = py::make_tuple(b.class_cell())});
            },
        .static_attributes = {"code"},
    });

    g.cls(ClassDef{
        .name = "RequestError",
        .bases = py::make_tuple(g("BaseExceptionMixin")),
        .doc = "请求异常",
        .body =
            [](ClassBody &b) {
                std::vector<Param> params = {
                    {.name = "self"},
                    {.name = "code",
                     .annotation = b("int"),
                     .default_value = b("StandardResponseCode").attr("HTTP_400"),
                     .kind = ParamKind::keyword_only},
                    {.name = "msg",
                     .annotation = b("str"),
                     .default_value = py::str("Bad Request"),
                     .kind = ParamKind::keyword_only},
                };
                for (Param &p : data_and_background(b)) params.push_back(std::move(p));
                b.def(FunctionDef{.name = "__init__",
                                  .params = std::move(params),
                                  .body = &RequestError___init__,
                                  .closure = py::make_tuple(b.class_cell())});
            },
        .static_attributes = {"code"},
    });

    // ForbiddenError and AuthorizationError share 403 and differ only in their default message.
    fixed_code_error(g, "ForbiddenError", "禁止访问异常", "HTTP_403", "Forbidden");
    fixed_code_error(g, "NotFoundError", "资源不存在异常", "HTTP_404", "Not Found");
    fixed_code_error(g, "ServerError", "服务器异常", "HTTP_500", "Internal Server Error");
    fixed_code_error(g, "GatewayError", "网关异常", "HTTP_502", "Bad Gateway");
    fixed_code_error(g, "AuthorizationError", "授权异常", "HTTP_403", "Permission Denied");

    g.cls(ClassDef{
        .name = "TokenError",
        .bases = py::make_tuple(g("HTTPError")),
        .doc = "Token 异常",
        .body =
            [](ClassBody &b) {
                // This class attribute is what TokenError___init__ reads as self.code.
                b.set("code", b("StandardResponseCode").attr("HTTP_401"));
                b.def(FunctionDef{
                    .name = "__init__",
                    .params = {{.name = "self"},
                               {.name = "msg",
                                .annotation = b("str"),
                                .default_value = py::str("Not Authenticated"),
                                .kind = ParamKind::keyword_only},
                               headers_param(b)},
                    .body = &TokenError___init__,
                    .closure = py::make_tuple(b.class_cell()),
                });
            },
    });

    // Order only matters where a class is named as a base, so ConflictError can come last.
    fixed_code_error(g, "ConflictError", "资源冲突异常", "HTTP_409", "Conflict");
}

}  // namespace qm::modules
