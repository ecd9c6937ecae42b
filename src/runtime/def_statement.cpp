// A `def` statement run again and again: the fixed parts are made once, each run makes a new
// function object around them.
#include "runtime/def_statement.h"

#include <cstring>
#include <utility>

#include "runtime/native_function.h"

namespace qm {

using detail::NativeFunction;

namespace {

NativeFunction *as_function(PyObject *o) { return reinterpret_cast<NativeFunction *>(o); }

// A new tuple of the same items (slicing a whole tuple would give the tuple itself).
py::object copy_tuple(PyObject *tuple) {
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    py::object copy = detail::steal_or_throw(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(copy.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(tuple, i)));
    return copy;
}

}  // namespace

bool DefStatement::prepared_for(const Args &a) {
    PyObject *prototype = state_.get().prototype.get();
    return prototype && as_function(prototype)->globals == a.globals().ptr();
}

void DefStatement::prepare(const Args &a, FunctionDef def) {
    for (const Param &p : def.params) {
        if (p.default_value) {
            PyErr_Format(PyExc_SystemError, "%s: a def statement with default values is made by make_function",
                         def.name);
            throw_python_error();
        }
    }
    if (def.closure && py::len(def.closure)) {
        PyErr_Format(PyExc_SystemError, "%s: a def statement with a closure is made by make_function", def.name);
        throw_python_error();
    }
    py::object prototype = make_function(a.globals(), std::move(def));
    // The definition's annotations as (name, value, name, value, ...), for comparing each
    // run's values with them.
    PyObject *definition = as_function(prototype.ptr())->annotations;
    py::tuple items(2 * PyDict_GET_SIZE(definition));
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(definition, &pos, &key, &value)) {
        PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(key));
        PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(value));
    }
    State &state = state_.get();
    detail::Released<3> released;
    released.add(state.prototype.exchange(prototype.ptr()));
    released.add(state.annotation_items.exchange(items.ptr()));
    released.add(state.globals.forget());
}

py::object DefStatement::make(std::initializer_list<py::handle> annotations) {
    State &state = state_.get();
    py::object prototype = py::reinterpret_borrow<py::object>(state.prototype.get());
    py::object annotation_items = py::reinterpret_borrow<py::object>(state.annotation_items.get());
    NativeFunction *proto = as_function(prototype.ptr());
    PyObject *items = annotation_items.ptr();
    if (PyTuple_GET_SIZE(items) != 2 * static_cast<Py_ssize_t>(annotations.size())) {
        PyErr_Format(PyExc_SystemError, "%U: %zd annotation values for %zd annotations", proto->qualname,
                     static_cast<Py_ssize_t>(annotations.size()), PyTuple_GET_SIZE(items) / 2);
        throw_python_error();
    }
    // This run's annotations as (name, value, ...) pairs under the definition's names and in
    // its order; the function makes its dict of them when __annotations__ is first read. A
    // run that evaluated the definition's very values shares its pairs (a tuple: nothing can
    // change them).
    py::object annotation_pairs = annotation_items;
    const py::handle *value = annotations.begin();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); i += 2, ++value) {
        if (value->ptr() == PyTuple_GET_ITEM(items, i + 1)) continue;
        if (annotation_pairs.ptr() == items) annotation_pairs = copy_tuple(items);
        PyObject *previous = PyTuple_GET_ITEM(annotation_pairs.ptr(), i + 1);
        PyTuple_SET_ITEM(annotation_pairs.ptr(), i + 1, Py_NewRef(value->ptr()));
        Py_DECREF(previous);
    }
    PyObject *globals = proto->globals;
    // __module__ and __builtins__ are read from the namespace at every run, as the interpreter
    // reads them for a def (__name__, then __builtins__); while the namespace holds its guard,
    // what it holds under those names is what the last run found.
    py::object module, builtins;
    if (state.globals.holds(globals)) {
        module = py::reinterpret_borrow<py::object>(state.module.get());
        builtins = py::reinterpret_borrow<py::object>(state.builtins.get());
    } else {
        const uint64_t version = detail::DictGuard::version_of(globals);
        PyObject *name = PyDict_GetItemWithError(globals, "__name__"_n.ptr());
        if (!name && PyErr_Occurred()) throw_python_error();
        module = py::reinterpret_borrow<py::object>(name ? name : Py_None);
        PyObject *b = PyDict_GetItemWithError(globals, "__builtins__"_n.ptr());
        if (!b && PyErr_Occurred()) throw_python_error();
        // Without __builtins__ in the namespace the builtins come from the running frame:
        // nothing to keep then.
        builtins = py::reinterpret_borrow<py::object>(b ? (PyModule_Check(b) ? PyModule_GetDict(b) : b)
                                                        : PyEval_GetBuiltins());
        detail::Released<3> released;
        released.add(b ? state.globals.record(globals, version) : state.globals.forget());
        released.add(state.module.exchange(module.ptr()));
        released.add(state.builtins.exchange(builtins.ptr()));
    }

    auto *fn = PyObject_GC_New(NativeFunction, &detail::NativeFunctionType);
    if (!fn) throw_python_error();
    std::memset(reinterpret_cast<char *>(fn) + sizeof(PyObject), 0, sizeof(NativeFunction) - sizeof(PyObject));
    // Every field as its list says: the definition's values and shared objects, this run's
    // objects, and nothing of the function's own.
#define QM_COPY_SCALAR(type, field) fn->field = proto->field;
    QM_NATIVE_FUNCTION_SCALARS(QM_COPY_SCALAR)
#undef QM_COPY_SCALAR
#define QM_COPY_SHARED(field, copy) \
    if constexpr (detail::FieldCopy::copy == detail::FieldCopy::shared) fn->field = Py_XNewRef(proto->field);
    QM_NATIVE_FUNCTION_OBJECTS(QM_COPY_SHARED)
#undef QM_COPY_SHARED
#define QM_COUNT_PER_RUN(field, copy) +(detail::FieldCopy::copy == detail::FieldCopy::per_run ? 1 : 0)
    static_assert(0 QM_NATIVE_FUNCTION_OBJECTS(QM_COUNT_PER_RUN) == 3, "each per-run field is set below");
#undef QM_COUNT_PER_RUN
    fn->module = module.release().ptr();
    fn->builtins = builtins.release().ptr();
    fn->annotations = annotation_pairs.release().ptr();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(fn));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));
}

}  // namespace qm
