// quillmarsh.core.registrar
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_core_registrar(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
