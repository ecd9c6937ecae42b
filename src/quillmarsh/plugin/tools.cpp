// quillmarsh.plugin.tools: hands the application factory the main router.
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// The router modules are imported here, on the first call, so that importing this module
// builds no router and reads no environment.
py::object build_final_router(Args &a) {
    py::object main_router =
        a.global("__import__"_n)("quillmarsh.app.router", a.globals(), py::none(), py::make_tuple("router"), 0)
            .attr("router");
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
