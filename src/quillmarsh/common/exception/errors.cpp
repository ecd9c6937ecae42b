// quillmarsh.common.exception.errors
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_common_exception_errors(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
