// Readying the runtime's types, and the per-interpreter registration of the coroutine type.
#include "runtime/native_function.h"
#include "runtime/names.h"

namespace qm::detail {

namespace {

// Marks, in the interpreter's own state dict, that this interpreter's collections.abc knows
// the coroutine type. The mark lives and dies with the interpreter, so a re-initialised
// interpreter registers the type again.
constexpr const char *kRegisteredKey = "quillmarsh.coroutine_registered";

bool register_coroutine_abc() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no state dict");
        return false;
    }
    PyObject *done = PyDict_GetItemString(state, kRegisteredKey);
    if (done) return true;
    // A fresh interpreter: after the first, the names cached by an earlier one are stale.
    static bool first_interpreter = true;
    if (!first_interpreter) ++interpreter_generation;
    first_interpreter = false;
    // collections.abc.Coroutine would accept the type by its methods alone; register it
    // explicitly so that the check does not depend on the ABC's subclass hook.
    PyObject *abc = PyImport_ImportModule("collections.abc");
    if (!abc) return false;
    PyObject *coroutine_abc = PyObject_GetAttrString(abc, "Coroutine");
    Py_DECREF(abc);
    if (!coroutine_abc) return false;
    PyObject *r = PyObject_CallMethod(coroutine_abc, "register", "O", reinterpret_cast<PyObject *>(&NativeCoroutineType));
    Py_DECREF(coroutine_abc);
    if (!r) return false;
    Py_DECREF(r);
    return PyDict_SetItemString(state, kRegisteredKey, Py_True) == 0;
}

}  // namespace

bool ready_types() {
    // pybind11 creates its internals on first use, which may otherwise be the destructor of
    // an error deep in a recursion, where creating anything fails again and again.
    if (!guarded([] {
            pybind11::detail::get_internals();
            return true;
        })) {
        return false;
    }
    // PyType_Ready does nothing for a type that is ready already.
    if (PyType_Ready(&NativeFunctionType) < 0 || PyType_Ready(&NativeCoroutineType) < 0 ||
        PyType_Ready(&CoroutineWrapperType) < 0) {
        return false;
    }
    return register_coroutine_abc();
}

}  // namespace qm::detail

namespace qm {
bool start_runtime() { return detail::ready_types(); }
}  // namespace qm
