// The modules the library serves, one row each, in dotted-name order.
#pragma once

#include <span>
#include <string>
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

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Each module's file name carries the source extension, as a pure-Python package's would.
constexpr std::string_view kSourceSuffix = ".py";

// The directory of a package (or the directory holding a module): the library directory
// joined with the dotted name's parts.
inline std::string directory_of(std::string_view library_dir, std::string_view dotted) {
    std::string dir(library_dir);
    dir += kPathSeparator;
    for (char c : dotted) dir += c == '.' ? kPathSeparator : c;
    return dir;
}

// The row for a dotted name, or nullptr when the library does not serve it.
const ModuleRow *find_module_row(std::string_view name);

// Every row, in dotted-name order.
std::span<const ModuleRow> module_rows();

namespace modules {
#define QM_MODULE(name, kind, routine) void routine(Scope &g);
#define QM_MODULE_WITHOUT_STATEMENTS(name, kind)
#include "extension/modules.inc"
#undef QM_MODULE
#undef QM_MODULE_WITHOUT_STATEMENTS
}  // namespace modules

}  // namespace qm
