// quillmarsh.utils.demo_site
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_utils_demo_site(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
