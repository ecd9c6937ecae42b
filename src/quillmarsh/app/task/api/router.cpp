// quillmarsh.app.task.api.router
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_app_task_api_router(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
