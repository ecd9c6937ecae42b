// quillmarsh.app.task
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_app_task(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
