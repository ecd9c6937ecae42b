// quillmarsh.run: a minimal second launcher that serves the application with uvicorn.
#include "runtime/expressions.h"
#include "runtime/runtime.h"

namespace qm::modules {

using namespace pybind11::literals;

void exec_quillmarsh_run(Scope &g) {
    g.import("os");
    g.import("uvicorn");

    // Only `python -m quillmarsh.run` starts a server; a plain import just binds the two modules.
    if (g("__name__").equal(py::str("__main__"))) {
        py::object uvicorn_run = g("uvicorn").attr("run");
        // Keep the virtual environment beside the working directory out of the reload watch. uvicorn
        // accepts an absolute entry only as an existing directory: anything else it treats as a glob
        // pattern relative to the working directory and fails on, so a missing one is left out.
        py::list reload_excludes;
        py::object venv_dir = g("os").attr("path").attr("abspath")("../.venv");
        if (py::bool_(g("os").attr("path").attr("isdir")(venv_dir))) {
            append(reload_excludes, venv_dir);
        }
        uvicorn_run("app"_a = "quillmarsh.main:app", "host"_a = "127.0.0.1", "port"_a = 9000, "reload"_a = true,
                    "reload_excludes"_a = reload_excludes);
    }
}

}  // namespace qm::modules
