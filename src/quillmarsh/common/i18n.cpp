// quillmarsh.common.i18n
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_common_i18n(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
