// quillmarsh.main: the application object that the ASGI servers load as "quillmarsh.main:app".
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// Ctrl+C in a terminal sends SIGINT to the whole process group. A granian worker that stopped on it
// by itself could end before its supervisor asked it to, and the supervisor reports that as a failed
// worker (exit status 1). So a granian worker blocks SIGINT: only the supervisor reacts, and it then
// stops its workers with SIGTERM. A blocked signal, unlike an ignored one, stays blocked when granian
// installs the worker's own handlers after loading the application, and every thread started from
// here on inherits the mask. granian names its worker processes "granian-worker"; any other process
// (a single-process server, uvicorn, a test) keeps SIGINT.
void leave_interrupt_to_the_supervisor() {
    // A process that has not imported multiprocessing is no multiprocessing worker.
    py::object multiprocessing = py::module_::import("sys").attr("modules").attr("get")("multiprocessing");
    if (multiprocessing.is_none()) {
        return;
    }
    py::object name = multiprocessing.attr("current_process")().attr("name");
    if (!name.equal(py::str("granian-worker"))) {
        return;
    }
    py::module_ signal = py::module_::import("signal");
    if (!py::hasattr(signal, "pthread_sigmask")) {
        return;
    }
    py::set interrupt;
    interrupt.add(signal.attr("SIGINT"));
    signal.attr("pthread_sigmask")(signal.attr("SIG_BLOCK"), interrupt);
}

}  // namespace

void exec_quillmarsh_main(Scope &g) {
    leave_interrupt_to_the_supervisor();
    g.from_import("quillmarsh.core.registrar", {"register_app"});
    g.set("app", g("register_app")());
}

}  // namespace qm::modules
