// quillmarsh.main: the application object that the ASGI servers load as "quillmarsh.main:app".
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_main(Scope &g) {
    g.from_import("quillmarsh.core.registrar", {"register_app"});
    g.set("app", g("register_app")());
}

}  // namespace qm::modules
