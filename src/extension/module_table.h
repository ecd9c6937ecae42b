// The modules the library serves, one row each, in dotted-name order.
#pragma once

#include <string_view>

#include "runtime/runtime.h"

namespace qm {

enum class ModuleKind {
    module,             // a plain module: <dir>/<name>.py
    package,            // a package with an initialisation module: <dir>/<name>/__init__.py
    namespace_package,  // a package without one: only a directory
};

using ModuleStatements = void (*)(Scope &g);

struct ModuleRow {
    std::string_view name;
    ModuleKind kind;
    ModuleStatements statements;  // nullptr: the module runs no statements of its own
};

// The row for a dotted name, or nullptr when the library does not serve it.
const ModuleRow *find_module_row(std::string_view name);

namespace modules {
void exec_quillmarsh(Scope &g);
void exec_quillmarsh_core_path_conf(Scope &g);
}  // namespace modules

}  // namespace qm
