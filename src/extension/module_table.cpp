#include "extension/module_table.h"

#include <algorithm>
#include <array>

namespace qm {

namespace {

using enum ModuleKind;
using namespace modules;

// Sorted by name: lookups use a binary search.
constexpr std::array kModules = {
    ModuleRow{"quillmarsh", package, exec_quillmarsh},
    ModuleRow{"quillmarsh.app", package, nullptr},
    ModuleRow{"quillmarsh.app.router", module, exec_quillmarsh_app_router},
    ModuleRow{"quillmarsh.app.task", package, exec_quillmarsh_app_task},
    ModuleRow{"quillmarsh.app.task.api", namespace_package, nullptr},
    ModuleRow{"quillmarsh.app.task.api.demo", namespace_package, nullptr},
    ModuleRow{"quillmarsh.app.task.api.demo.demo", module, exec_quillmarsh_app_task_api_demo_demo},
    ModuleRow{"quillmarsh.app.task.api.router", module, exec_quillmarsh_app_task_api_router},
    ModuleRow{"quillmarsh.cli", module, exec_quillmarsh_cli},
    ModuleRow{"quillmarsh.common", namespace_package, nullptr},
    ModuleRow{"quillmarsh.common.exception", package, nullptr},
    ModuleRow{"quillmarsh.common.exception.errors", module, exec_quillmarsh_common_exception_errors},
    ModuleRow{"quillmarsh.common.exception.exception_handler", module, exec_quillmarsh_common_exception_exception_handler},
    ModuleRow{"quillmarsh.common.i18n", module, exec_quillmarsh_common_i18n},
    ModuleRow{"quillmarsh.common.response", package, nullptr},
    ModuleRow{"quillmarsh.common.response.response_code", module, exec_quillmarsh_common_response_response_code},
    ModuleRow{"quillmarsh.core", namespace_package, nullptr},
    ModuleRow{"quillmarsh.core.conf", module, exec_quillmarsh_core_conf},
    ModuleRow{"quillmarsh.core.path_conf", module, exec_quillmarsh_core_path_conf},
    ModuleRow{"quillmarsh.core.registrar", module, exec_quillmarsh_core_registrar},
    ModuleRow{"quillmarsh.main", module, exec_quillmarsh_main},
    ModuleRow{"quillmarsh.plugin", namespace_package, nullptr},
    ModuleRow{"quillmarsh.plugin.tools", module, exec_quillmarsh_plugin_tools},
    ModuleRow{"quillmarsh.run", module, exec_quillmarsh_run},
    ModuleRow{"quillmarsh.utils", package, nullptr},
    ModuleRow{"quillmarsh.utils.console", module, exec_quillmarsh_utils_console},
    ModuleRow{"quillmarsh.utils.demo_site", module, exec_quillmarsh_utils_demo_site},
};

constexpr bool sorted_by_name() {
    for (size_t i = 1; i < kModules.size(); ++i) {
        if (!(kModules[i - 1].name < kModules[i].name)) return false;
    }
    return true;
}
static_assert(sorted_by_name(), "module table rows must stay in dotted-name order");

}  // namespace

const ModuleRow *find_module_row(std::string_view name) {
    auto it = std::lower_bound(kModules.begin(), kModules.end(), name,
                               [](const ModuleRow &row, std::string_view n) { return row.name < n; });
    if (it == kModules.end() || it->name != name) return nullptr;
    return &*it;
}

std::span<const ModuleRow> module_rows() { return kModules; }

}  // namespace qm
