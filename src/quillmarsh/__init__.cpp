// quillmarsh: the top package re-exports the public names of fastapi.
#include "runtime/runtime.h"

namespace qm::modules {

void exec_quillmarsh(Scope &g) {
    g.from_import("fastapi", {"APIRouter"});
    g.from_import("fastapi", {"Depends", "Path", "Query"});
    g.from_import("fastapi", {"UploadFile", "File"});
    g.star_import("fastapi");
    g.set("__version__", py::str("1.8.1"));
}

}  // namespace qm::modules
