// quillmarsh.run: a minimal second launcher that serves the application with uvicorn.
#include "runtime/runtime.h"

namespace qm::modules {

using namespace pybind11::literals;

void exec_quillmarsh_run(Scope &g) {
    g.import("os");
    g.import("uvicorn");

    // Only `python -m quillmarsh.run` starts a server; a plain import just binds the two modules.
    if (g("__name__").equal(py::str("__main__"))) {
        py::object uvicorn_run = g("uvicorn").attr("run");
        py::list reload_excludes;
        reload_excludes.append(g("os").attr("path").attr("abspath")("../.venv"));
        uvicorn_run("app"_a = "quillmarsh.main:app", "host"_a = "127.0.0.1", "port"_a = 9000, "reload"_a = true,
                    "reload_excludes"_a = reload_excludes);
    }
}

}  // namespace qm::modules
