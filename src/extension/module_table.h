// The modules the library serves, one row each, in dotted-name order.
#pragma once

#include <span>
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

// Every row, in dotted-name order.
std::span<const ModuleRow> module_rows();

namespace modules {
void exec_quillmarsh(Scope &g);
void exec_quillmarsh_app_router(Scope &g);
void exec_quillmarsh_app_task(Scope &g);
void exec_quillmarsh_app_task_api_demo_demo(Scope &g);
void exec_quillmarsh_app_task_api_router(Scope &g);
void exec_quillmarsh_cli(Scope &g);
void exec_quillmarsh_common_exception_errors(Scope &g);
void exec_quillmarsh_common_exception_exception_handler(Scope &g);
void exec_quillmarsh_common_i18n(Scope &g);
void exec_quillmarsh_common_response_response_code(Scope &g);
void exec_quillmarsh_core_conf(Scope &g);
void exec_quillmarsh_core_path_conf(Scope &g);
void exec_quillmarsh_core_registrar(Scope &g);
void exec_quillmarsh_main(Scope &g);
void exec_quillmarsh_plugin_tools(Scope &g);
void exec_quillmarsh_run(Scope &g);
void exec_quillmarsh_utils_console(Scope &g);
void exec_quillmarsh_utils_demo_site(Scope &g);
}  // namespace modules

}  // namespace qm
