// quillmarsh.core.path_conf: the package root and the directories derived from it.
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh_core_path_conf(Scope &g) {
    g.import("os");
    g.from_import("pathlib", {"Path"});

    g.set("BASE_PATH", g("Path")(g("__file__")).attr("resolve")().attr("parent").attr("parent"));
    g.set("ALEMBIC_VERSION_DIR", g("BASE_PATH") / py::str("alembic") / py::str("versions"));
    g.set("LOG_DIR", g("BASE_PATH") / py::str("log"));

    // An empty variable counts as unset; a set one is taken as written (not resolved).
    py::object static_dir = g("os").attr("environ").attr("get")("STATIC_DIR");
    if (py::bool_(static_dir)) {
        g.set("STATIC_DIR", static_dir);
    } else {
        g.set("STATIC_DIR", g("BASE_PATH") / py::str("static"));
    }
    py::object upload_dir = g("os").attr("environ").attr("get")("UPLOAD_DIR");
    if (py::bool_(upload_dir)) {
        g.set("UPLOAD_DIR", upload_dir);
    } else {
        g.set("UPLOAD_DIR", g("Path")(g("STATIC_DIR")) / py::str("upload"));
    }

    g.set("PLUGIN_DIR", g("BASE_PATH") / py::str("plugin"));
    g.set("LOCALE_DIR", g("BASE_PATH") / py::str("locale"));
}

}  // namespace qm::modules
