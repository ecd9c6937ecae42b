// quillmarsh.utils.console
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_utils_console(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
