// quillmarsh.app.task.api.demo.demo
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_app_task_api_demo_demo(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
