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

// __module__ of a function defined now: the module's __name__, None without one.
PyObject *module_name(PyObject *globals) {
    PyObject *name = PyDict_GetItemWithError(globals, "__name__"_n.ptr());
    if (name) return Py_NewRef(name);
    if (PyErr_Occurred()) throw_python_error();
    return Py_NewRef(Py_None);
}

// The builtins of a function defined now: the module's __builtins__ (a module's dict for a
// module), else the interpreter's.
PyObject *builtins_for(PyObject *globals) {
    PyObject *b = PyDict_GetItemWithError(globals, "__builtins__"_n.ptr());
    if (!b) {
        if (PyErr_Occurred()) throw_python_error();
        return Py_XNewRef(PyEval_GetBuiltins());
    }
    return Py_NewRef(PyModule_Check(b) ? PyModule_GetDict(b) : b);
}

// A new tuple of the same items (slicing a whole tuple would give the tuple itself).
py::object copy_tuple(PyObject *tuple) {
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    py::object copy = detail::steal_or_throw(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(copy.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(tuple, i)));
    return copy;
}

}  // namespace

bool DefStatement::prepared_for(const Args &a) const {
    return prototype_ && generation_ == detail::interpreter_generation &&
           as_function(prototype_)->globals == a.globals().ptr();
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
    const bool current = generation_ == detail::interpreter_generation;
    PyObject *previous[] = {current ? prototype_ : nullptr, current ? annotation_items_ : nullptr};
    prototype_ = prototype.release().ptr();
    annotation_items_ = items.release().ptr();
    generation_ = detail::interpreter_generation;
    read_globals_ = nullptr;
    for (PyObject *p : previous) Py_XDECREF(p);
}

py::object DefStatement::make(std::initializer_list<py::handle> annotations) const {
    NativeFunction *proto = as_function(prototype_);
    if (PyTuple_GET_SIZE(annotation_items_) != 2 * static_cast<Py_ssize_t>(annotations.size())) {
        PyErr_Format(PyExc_SystemError, "%U: %zd annotation values for %zd annotations", proto->qualname,
                     static_cast<Py_ssize_t>(annotations.size()), PyTuple_GET_SIZE(annotation_items_) / 2);
        throw_python_error();
    }
    // This run's annotations as (name, value, ...) pairs under the definition's names and in
    // its order; the function makes its dict of them when __annotations__ is first read. A
    // run that evaluated the definition's very values shares its pairs (a tuple: nothing can
    // change them).
    py::object annotation_pairs = py::reinterpret_borrow<py::object>(annotation_items_);
    const py::handle *value = annotations.begin();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(annotation_items_); i += 2, ++value) {
        if (value->ptr() == PyTuple_GET_ITEM(annotation_items_, i + 1)) continue;
        if (annotation_pairs.ptr() == annotation_items_) annotation_pairs = copy_tuple(annotation_items_);
        PyObject *previous = PyTuple_GET_ITEM(annotation_pairs.ptr(), i + 1);
        PyTuple_SET_ITEM(annotation_pairs.ptr(), i + 1, Py_NewRef(value->ptr()));
        Py_DECREF(previous);
    }
    PyObject *globals = proto->globals;
    // __module__ and __builtins__ are read from the namespace at every run, as the interpreter
    // reads them for a def; while the namespace has not changed since the last run, what it
    // holds under those names is what that run found.
    py::object module, builtins;
    if (globals == read_globals_ && detail::dict_version(globals) == read_version_) {
        module = py::reinterpret_borrow<py::object>(read_module_);
        builtins = py::reinterpret_borrow<py::object>(read_builtins_);
    } else {
        module = py::reinterpret_steal<py::object>(module_name(globals));
        builtins = py::reinterpret_steal<py::object>(builtins_for(globals));
        // Without __builtins__ in the namespace the builtins come from the running frame:
        // nothing to keep then.
        const bool from_namespace = PyDict_GetItemWithError(globals, "__builtins__"_n.ptr()) != nullptr;
        if (PyErr_Occurred()) throw_python_error();
        read_globals_ = from_namespace ? globals : nullptr;
        read_version_ = detail::dict_version(globals);
        read_module_ = module.ptr();
        read_builtins_ = builtins.ptr();
    }

    auto *fn = PyObject_GC_New(NativeFunction, &detail::NativeFunctionType);
    if (!fn) throw_python_error();
    std::memset(reinterpret_cast<char *>(fn) + sizeof(PyObject), 0, sizeof(NativeFunction) - sizeof(PyObject));
    fn->vectorcall = proto->vectorcall;
    fn->body = proto->body;
    fn->is_async = proto->is_async;
    fn->argcount = proto->argcount;
    fn->posonlyargcount = proto->posonlyargcount;
    fn->kwonlyargcount = proto->kwonlyargcount;
    fn->has_varargs = proto->has_varargs;
    fn->has_varkw = proto->has_varkw;
    fn->plain_positional = proto->plain_positional;
    fn->nlocals = proto->nlocals;
    fn->varnames = Py_NewRef(proto->varnames);
    fn->name = Py_NewRef(proto->name);
    fn->qualname = Py_NewRef(proto->qualname);
    fn->module = module.release().ptr();
    fn->doc = Py_NewRef(proto->doc);
    fn->globals = Py_NewRef(globals);
    fn->builtins = builtins.release().ptr();
    fn->annotations = annotation_pairs.release().ptr();
    fn->code = Py_NewRef(proto->code);
    PyObject_GC_Track(reinterpret_cast<PyObject *>(fn));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));
}

}  // namespace qm
