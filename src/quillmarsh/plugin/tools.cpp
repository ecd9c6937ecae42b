// quillmarsh.plugin.tools: hands the application factory the main router.
#include "runtime/expressions.h"
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// The router modules are imported here, on the first call, so that importing this module
// builds no router and reads no environment.
py::object build_final_router(Args &a) {
    // from quillmarsh.app.router import router as main_router
    py::object module = import_name(a, "quillmarsh.app.router"_n, fromlist<"router">());
    py::object main_router = import_from(module, "router"_n);
    return main_router;
}

}  // namespace

void exec_quillmarsh_plugin_tools(Scope &g) {
    g.from_import("fastapi", {"APIRouter", "Depends", "Request"});
    g.from_import("typing", {"Any"});

    g.def(FunctionDef{.name = "build_final_router",
                      .returns = g("APIRouter"),
                      .doc = "构建最终路由",
                      .body = &build_final_router});
}

}  // namespace qm::modules
