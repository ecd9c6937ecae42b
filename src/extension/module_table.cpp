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
    ModuleRow{"quillmarsh.app.task.api", namespace_package, nullptr},
    ModuleRow{"quillmarsh.app.task.api.demo", namespace_package, nullptr},
    ModuleRow{"quillmarsh.common", namespace_package, nullptr},
    ModuleRow{"quillmarsh.common.exception", package, nullptr},
    ModuleRow{"quillmarsh.common.response", package, nullptr},
    ModuleRow{"quillmarsh.core", namespace_package, nullptr},
    ModuleRow{"quillmarsh.core.path_conf", module, exec_quillmarsh_core_path_conf},
    ModuleRow{"quillmarsh.plugin", namespace_package, nullptr},
    ModuleRow{"quillmarsh.utils", package, nullptr},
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

}  // namespace qm
