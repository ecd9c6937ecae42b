// `member.value` for an Enum member, without running the enum module's property in Python.
//
// Enum.value is a data descriptor of the enum module (enum.property, types.DynamicClassAttribute
// before 3.11) whose __get__ reads `self.fget` and calls it with the member, and that fget, the
// function Enum.value, returns `self._value_`. The generic lookup of `member.value` takes that
// path while the member's class finds that very descriptor under "value", the descriptor's
// class is unchanged (its guard: the same __get__, still a data descriptor), __get__ still has
// its code, and the descriptor's fget is still that function with its code. Then reading the
// member's `_value_` is what those two Python frames would do. The code objects are the ones
// seen when the descriptor was first recognised: a replaced one is never taken for its own.
#include "runtime/fast_paths.h"

namespace qm::detail {

namespace {

struct KnownEnumValue {
    Held descriptor;          // enum.Enum's "value"
    TypeGuard descriptor_type;
    Held get;                 // the descriptor class's __get__
    Held get_code;
    Held fget;                // the function Enum.value
    Held fget_code;
};

PerInterpreter<KnownEnumValue> known_enum_value;

// The dict of the module sys.modules[name], or NULL (no error) when there is no such module.
PyObject *module_dict(const char *name) {
    PyObject *module = PyDict_GetItemString(PyImport_GetModuleDict(), name);
    return module && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
}

// Whether f is a Python function of the module namespace `globals` with that qualified name.
bool is_function_of(PyObject *f, PyObject *globals, const char *qualname) {
    if (!f || !globals || !PyFunction_Check(f) || PyFunction_GET_GLOBALS(f) != globals) return false;
    PyObject *q = reinterpret_cast<PyFunctionObject *>(f)->func_qualname;
    return q && PyUnicode_Check(q) && PyUnicode_CompareWithASCIIString(q, qualname) == 0;
}

// Whether `code` is that of Enum.value as the enum module defines it: `value(self)`, which
// reads no name but the attribute `_value_`.
bool reads_value_only(PyObject *code) {
    if (!PyCode_Check(code)) return false;
    auto *c = reinterpret_cast<PyCodeObject *>(code);
    PyObject *names = c->co_names;
    return c->co_argcount == 1 && c->co_kwonlyargcount == 0 && PyUnicode_Check(c->co_name) &&
           PyUnicode_CompareWithASCIIString(c->co_name, "value") == 0 && PyTuple_Check(names) &&
           PyTuple_GET_SIZE(names) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(names, 0)) &&
           PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, 0), "_value_") == 0;
}

// Checks that `descriptor` is enum.Enum's "value" descriptor as the standard library defines
// it (see the top of this file) and records it in `known`. Never leaves an error set.
bool recognise(KnownEnumValue &known, PyObject *descriptor) {
    if (known.descriptor.get() && descriptor != known.descriptor.get()) return false;
    PyObject *enum_globals = module_dict("enum");
    PyObject *enum_class = enum_globals ? PyDict_GetItemString(enum_globals, "Enum") : nullptr;
    if (!enum_class || !PyType_Check(enum_class)) return false;
    if (_PyType_Lookup(reinterpret_cast<PyTypeObject *>(enum_class), "value"_n.ptr()) != descriptor) return false;
    PyTypeObject *type = Py_TYPE(descriptor);
    PyObject *get = _PyType_Lookup(type, "__get__"_n.ptr());  // also gives the type a version tag
    const unsigned int version = version_tag(type);           // read before anything can run code
    const bool own_get = is_function_of(get, enum_globals, "property.__get__") ||
                         is_function_of(get, module_dict("types"), "DynamicClassAttribute.__get__");
    // A data descriptor: the member's own __dict__ is not looked at.
    if (!own_get || !version || !type->tp_descr_set) return false;
    PyObject *get_code = PyFunction_GET_CODE(get);
    if (known.get_code.get() && get_code != known.get_code.get()) return false;
    py::object held_descriptor = py::reinterpret_borrow<py::object>(descriptor);
    py::object held_get = py::reinterpret_borrow<py::object>(get);
    py::object held_get_code = py::reinterpret_borrow<py::object>(get_code);
    py::object fget = py::reinterpret_steal<py::object>(PyObject_GetAttr(descriptor, "fget"_n.ptr()));
    if (!fget) {
        PyErr_Clear();
        return false;
    }
    if (!is_function_of(fget.ptr(), enum_globals, "Enum.value")) return false;
    PyObject *fget_code = PyFunction_GET_CODE(fget.ptr());
    if (known.fget_code.get() ? fget_code != known.fget_code.get() : !reads_value_only(fget_code)) return false;
    Released<6> released;
    released.add(known.descriptor.exchange(descriptor));
    released.add(known.descriptor_type.record(type, version));
    released.add(known.get.exchange(held_get.ptr()));
    released.add(known.get_code.exchange(held_get_code.ptr()));
    released.add(known.fget.exchange(fget.ptr()));
    released.add(known.fget_code.exchange(fget_code));
    return true;
}

// Whether the recognised descriptor's class and __get__ are as they were when it was recognised.
bool still_known(const KnownEnumValue &known, PyObject *descriptor) {
    return known.descriptor_type.holds(Py_TYPE(descriptor)) &&
           PyFunction_GET_CODE(known.get.get()) == known.get_code.get();
}

}  // namespace

PyObject *enum_member_value(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    if (TypeGuard::kAvailable && type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject *descriptor = _PyType_Lookup(type, "value"_n.ptr());
        KnownEnumValue &known = known_enum_value.get();
        if (descriptor && ((descriptor == known.descriptor.get() && still_known(known, descriptor)) ||
                           recognise(known, descriptor))) {
            // __get__: `self.fget(instance)`, with self.fget read as it reads it.
            py::object held = py::reinterpret_borrow<py::object>(descriptor);
            PyObject *fget = attr_ref(descriptor, "fget"_n);
            if (!fget) return nullptr;
            py::object held_fget = py::reinterpret_steal<py::object>(fget);
            // Enum.value: `return self._value_`.
            if (fget == known.fget.get() && PyFunction_GET_CODE(fget) == known.fget_code.get())
                return attr_ref(o, "_value_"_n);
            if (fget != Py_None) return PyObject_CallOneArg(fget, o);
        }
    }
    return PyObject_GetAttr(o, "value"_n.ptr());
}

}  // namespace qm::detail
