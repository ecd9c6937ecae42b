// quillmarsh.common.response.response_code
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_common_response_response_code(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
