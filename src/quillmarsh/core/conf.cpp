// quillmarsh.core.conf
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_core_conf(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
