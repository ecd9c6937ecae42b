// quillmarsh.common.exception.exception_handler
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_common_exception_exception_handler(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
