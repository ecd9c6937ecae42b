// quillmarsh.core.registrar: assembles the web application (CORS layer, static mounts,
// API router with the demo-mode guard, catch-all exception handler).
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// MyFastAPI.build_middleware_stack: CORS wraps the whole framework stack, so answers of
// the exception handlers leave through it as well.
py::object build_middleware_stack(Args &a) {
    py::object cors_middleware = a.global("CORSMiddleware"_n);
    py::object stack = a.global("super"_n)(a.cell(0), a[0]).attr("build_middleware_stack")();
    py::object allow_origins = a.global("settings"_n).attr("CORS_ALLOWED_ORIGINS");
    py::list allow_methods;
    allow_methods.append("*");
    py::list allow_headers;
    allow_headers.append("*");
    py::object expose_headers = a.global("settings"_n).attr("CORS_EXPOSE_HEADERS");
    return cors_middleware(stack, py::arg("allow_origins") = allow_origins,
                           py::arg("allow_credentials") = true, py::arg("allow_methods") = allow_methods,
                           py::arg("allow_headers") = allow_headers,
                           py::arg("expose_headers") = expose_headers);
}

// The class is made per call so that MIDDLEWARE_CORS decides, at assembly time, whether the
// override exists at all.
void my_fastapi_body(ClassBody &b) {
    if (py::bool_(py::object(b("settings").attr("MIDDLEWARE_CORS")))) {
        b.def(FunctionDef{.name = "build_middleware_stack",
                          .params = {{.name = "self"}},
                          .returns = b("ASGIApp"),
                          .body = &build_middleware_stack,
                          .qualname = "register_app.<locals>.MyFastAPI.build_middleware_stack",
                          .closure = py::make_tuple(b.class_cell())});
    }
}

py::object register_router(Args &a) {
    py::object app = a[0];
    py::object dependencies = py::none();
    if (py::bool_(py::object(a.global("settings"_n).attr("DEMO_MODE")))) {
        py::list guarded;
        guarded.append(a.global("Depends"_n)(a.global("demo_site"_n)));
        dependencies = guarded;
    }
    py::object router = a.global("build_final_router"_n)();
    app.attr("include_router")(router, py::arg("dependencies") = dependencies);
    return py::none();
}

py::object register_static_file(Args &a) {
    py::object app = a[0];
    if (!py::bool_(a.global("os"_n).attr("path").attr("exists")(a.global("UPLOAD_DIR"_n)))) {
        // Another worker starting at the same moment may create it in between.
        a.global("os"_n).attr("makedirs")(a.global("UPLOAD_DIR"_n), py::arg("exist_ok") = true);
    }
    app.attr("mount")("/static/upload", a.global("StaticFiles"_n)(py::arg("directory") = a.global("UPLOAD_DIR"_n)),
                      py::arg("name") = "upload");
    if (py::bool_(py::object(a.global("settings"_n).attr("FASTAPI_STATIC_FILES")))) {
        app.attr("mount")("/static", a.global("StaticFiles"_n)(py::arg("directory") = a.global("STATIC_DIR"_n)),
                          py::arg("name") = "static");
    }
    return py::none();
}

py::object register_app(Args &a) {
    py::object my_fastapi = make_class(a.globals(), ClassDef{.name = "MyFastAPI",
                                                            .bases = py::make_tuple(a.global("FastAPI"_n)),
                                                            .body = &my_fastapi_body,
                                                            .qualname = "register_app.<locals>.MyFastAPI"});

    py::object title = a.global("settings"_n).attr("FASTAPI_TITLE");
    py::object version = a.global("__version__"_n);
    py::object description = a.global("settings"_n).attr("FASTAPI_DESCRIPTION");
    py::object docs_url = a.global("settings"_n).attr("FASTAPI_DOCS_URL");
    py::object redoc_url = a.global("settings"_n).attr("FASTAPI_REDOC_URL");
    py::object openapi_url = a.global("settings"_n).attr("FASTAPI_OPENAPI_URL");
    py::object app = my_fastapi(py::arg("title") = title, py::arg("version") = version,
                                py::arg("description") = description, py::arg("docs_url") = docs_url,
                                py::arg("redoc_url") = redoc_url, py::arg("openapi_url") = openapi_url);

    // The translation catalogue starts empty; without the locale files every message lookup
    // (and so every error built from a response code) fails. A local import keeps the
    // catalogue out of this module's namespace.
    py::object i18n = a.global("__import__"_n)("quillmarsh.common.i18n", a.globals(), py::none(),
                                             py::make_tuple("i18n"), 0)
                          .attr("i18n");
    i18n.attr("load_locales")();

    a.global("register_static_file"_n)(app);
    a.global("register_router"_n)(app);
    a.global("register_exception"_n)(app);
    return app;
}

}  // namespace

void exec_quillmarsh_core_registrar(Scope &g) {
    g.import("os");
    g.from_import("asyncio", {"create_task"});
    g.from_import("contextlib", {"asynccontextmanager"});
    g.from_import("typing", {"AsyncGenerator"});
    g.from_import("fastapi", {"Depends", "FastAPI"});
    g.from_import("starlette.middleware.authentication", {"AuthenticationMiddleware"});
    g.from_import("starlette.middleware.cors", {"CORSMiddleware"});
    g.from_import("starlette.staticfiles", {"StaticFiles"});
    g.from_import("starlette.types", {"ASGIApp"});
    g.from_import("conf", {"settings"}, 1);
    g.from_import("quillmarsh", {"__version__"});
    g.from_import("quillmarsh.plugin.tools", {"build_final_router"});
    g.from_import("quillmarsh.utils.demo_site", {"demo_site"});
    g.from_import("quillmarsh.core.path_conf", {"STATIC_DIR", "UPLOAD_DIR"});
    g.from_import("quillmarsh.common.exception.exception_handler", {"register_exception"});

    g.def(FunctionDef{.name = "register_router",
                      .params = {{.name = "app", .annotation = g("FastAPI")}},
                      .returns = py::none(),
                      .doc = "\n    注册路由\n\n    :param app: FastAPI 应用实例\n    :return:\n    ",
                      .body = &register_router});
    g.def(FunctionDef{.name = "register_static_file",
                      .params = {{.name = "app", .annotation = g("FastAPI")}},
                      .returns = py::none(),
                      .doc = "\n    注册静态资源服务\n\n    :param app: FastAPI 应用实例\n    :return:\n    ",
                      .body = &register_static_file});
    g.def(FunctionDef{.name = "register_app",
                      .returns = g("FastAPI"),
                      .doc = "注册 FastAPI 应用",
                      .body = &register_app});
}

}  // namespace qm::modules
