// quillmarsh.cli
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_cli(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
