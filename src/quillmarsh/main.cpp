// quillmarsh.main
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_main(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
