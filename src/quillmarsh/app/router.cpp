// quillmarsh.app.router: the main router, holding the task router.
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_app_router(Scope &g) {
    g.from_import("fastapi", {"APIRouter"});
    g.from_import("quillmarsh.app.task.api.router", {{"v1", "demo_v1"}});
    g.set("router", g("APIRouter")());
    g("router").attr("include_router")(g("demo_v1"));
}

}  // namespace qm::modules
