// quillmarsh.core.registrar: assembles the web application (CORS layer, static mounts,
// API router with the demo-mode guard, catch-all exception handler).
#include "runtime/expressions.h"
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// MyFastAPI.build_middleware_stack: CORS wraps the whole framework stack, so answers of
// the exception handlers leave through it as well.
py::object build_middleware_stack(Args &a) {
    py::object cors_middleware = a.global("CORSMiddleware"_n);
    // FastAPI's own stack is built first, through the class cell passed as closure. The CORS layer
    // then wraps it, which makes CORS the outermost layer.
    py::object stack = call_super(a, "build_middleware_stack"_n);
    py::object allow_origins = attr(a.global("settings"_n), "CORS_ALLOWED_ORIGINS"_n);
    // A wildcard for methods and headers allows any of them, while origins stay an explicit list
    // from settings.
    py::list allow_methods = list_of("*"_n);
    py::list allow_headers = list_of("*"_n);
    py::object expose_headers = attr(a.global("settings"_n), "CORS_EXPOSE_HEADERS"_n);
    // Credentials are allowed, so browsers may send cookies on cross-origin requests from the
    // listed origins.
    return call(cors_middleware, stack, kw<"allow_origins">(allow_origins), kw<"allow_credentials">(true),
                kw<"allow_methods">(allow_methods), kw<"allow_headers">(allow_headers),
                kw<"expose_headers">(expose_headers));
}

// The class is made per call so that MIDDLEWARE_CORS decides, at assembly time, whether the
// override exists at all.
void my_fastapi_body(ClassBody &b) {
    // When MIDDLEWARE_CORS is false the class body stays empty and FastAPI's own
    // build_middleware_stack is used, with no CORS layer.
    if (truthy(attr(b("settings"), "MIDDLEWARE_CORS"_n))) {
        // The class cell in the closure is what lets call_super find the parent method, as
        // zero-argument super needs __class__.
        b.def(FunctionDef{.name = "build_middleware_stack",
                          .params = {{.name = "self"}},
                          .returns = b("ASGIApp"),
                          .body = &build_middleware_stack,
                          .qualname = "register_app.<locals>.MyFastAPI.build_middleware_stack",
                          .closure = py::make_tuple(b.class_cell())});
    }
}

py::object register_router(Args &a) {
    enum { app };
    // None adds no extra dependencies to the included routes.
    py::object dependencies = py::none();
    if (truthy(attr(a.global("settings"_n), "DEMO_MODE"_n))) {
        // With DEMO_MODE on, every route of the included router gets demo_site as a dependency;
        // demo_site also checks DEMO_MODE itself.
        dependencies = list_of(call(a.global("Depends"_n), a.global("demo_site"_n)));
    }
    // build_final_router imports the router module only when called.
    py::object router = call(a.global("build_final_router"_n));
    call_method(a[app], "include_router"_n, router, kw<"dependencies">(dependencies));
    return py::none();
}

py::object register_static_file(Args &a) {
    enum { app };
    if (!truthy(call_method(attr(a.global("os"_n), "path"_n), "exists"_n, a.global("UPLOAD_DIR"_n)))) {
        // Another worker starting at the same moment may create it in between.
        call_method(a.global("os"_n), "makedirs"_n, a.global("UPLOAD_DIR"_n), kw<"exist_ok">(true));
    }
    py::object upload = call(a.global("StaticFiles"_n), kw<"directory">(a.global("UPLOAD_DIR"_n)));
    // The upload mount is always made and comes before /static: routes are matched in order, and
    // /static would otherwise also claim /static/upload paths.
    call_method(a[app], "mount"_n, "/static/upload"_n, upload, kw<"name">("upload"_n));
    // This is off in production, where check_env forces FASTAPI_STATIC_FILES to false.
    if (truthy(attr(a.global("settings"_n), "FASTAPI_STATIC_FILES"_n))) {
        py::object files = call(a.global("StaticFiles"_n), kw<"directory">(a.global("STATIC_DIR"_n)));
        call_method(a[app], "mount"_n, "/static"_n, files, kw<"name">("static"_n));
    }
    return py::none();
}

py::object register_app(Args &a) {
    // A new MyFastAPI class is created on each register_app call, after settings exist, so its
    // body can test MIDDLEWARE_CORS.
    py::object my_fastapi = make_class(a.globals(), ClassDef{.name = "MyFastAPI",
                                                            .bases = py::make_tuple(a.global("FastAPI"_n)),
                                                            .body = &my_fastapi_body,
                                                            .qualname = "register_app.<locals>.MyFastAPI"});

    py::object title = attr(a.global("settings"_n), "FASTAPI_TITLE"_n);
    // The version comes from the package's __version__, not from settings.
    py::object version = a.global("__version__"_n);
    py::object description = attr(a.global("settings"_n), "FASTAPI_DESCRIPTION"_n);
    py::object docs_url = attr(a.global("settings"_n), "FASTAPI_DOCS_URL"_n);
    py::object redoc_url = attr(a.global("settings"_n), "FASTAPI_REDOC_URL"_n);
    // In production this is None, which makes FastAPI serve no schema and, with it, no docs pages.
    py::object openapi_url = attr(a.global("settings"_n), "FASTAPI_OPENAPI_URL"_n);
    py::object app = call(my_fastapi, kw<"title">(title), kw<"version">(version), kw<"description">(description),
                          kw<"docs_url">(docs_url), kw<"redoc_url">(redoc_url), kw<"openapi_url">(openapi_url));

    // The translation catalogue starts empty; without the locale files every message lookup
    // (and so every error built from a response code) fails. A local import keeps the
    // catalogue out of this module's namespace.
    py::object i18n = import_from(import_name(a, "quillmarsh.common.i18n"_n, fromlist<"i18n">()), "i18n"_n);
    call_method(i18n, "load_locales"_n);

    // Order matters: static mounts are added before the router so they are matched first, and
    // exception handlers come last.
    call(a.global("register_static_file"_n), app);
    call(a.global("register_router"_n), app);
    call(a.global("register_exception"_n), app);
    return app;
}

}  // namespace

// Binds the module's imports and defines the three register functions; nothing is built until
// register_app is called.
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
    // A relative import at level 1 from conf; loading it builds settings, so an invalid
    // configuration fails here.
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
