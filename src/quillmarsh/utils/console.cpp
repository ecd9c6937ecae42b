// quillmarsh.utils.console: the process-wide rich console that prints the service panel.
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_utils_console(Scope &g) {
    g.from_import("rich", {"get_console"});
    g.set("console", g("get_console")());
}

}  // namespace qm::modules
