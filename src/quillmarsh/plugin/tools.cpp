// quillmarsh.plugin.tools
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_plugin_tools(Scope &g) {
    (void)g;  // statements not written yet
}

}  // namespace qm::modules
