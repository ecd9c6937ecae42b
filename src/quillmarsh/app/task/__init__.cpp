// quillmarsh.app.task: makes router modules beside the package root importable by their
// absolute names (SERVING_MODULES).
#include "runtime/expressions.h"
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_app_task(Scope &g) {
    g.import("sys");
    g.from_import("quillmarsh.core.path_conf", {"BASE_PATH"});
    py::object sys_path = g("sys").attr("path");
    append(sys_path, g("str")(g("BASE_PATH").attr("parent")));
}

}  // namespace qm::modules
