// quillmarsh.run
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_run(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
