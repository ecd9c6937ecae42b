// `member.value` for an Enum member, without running the enum module's property in Python.
//
// Enum.value is a descriptor of the enum module (enum.property, types.DynamicClassAttribute
// before 3.11) whose __get__ calls its fget with the member, and that fget, the function
// Enum.value, returns `self._value_`. While the descriptor the member's class finds under
// "value" is that very object, its class is unchanged (same type version tag: the same
// __get__, the same data descriptor), and its fget is still that function with its own code,
// reading the member's `_value_` is what those two Python frames would do.
#include "runtime/fast_paths.h"

namespace qm::detail {

namespace {

struct KnownEnumValue {
    PyObject *descriptor = nullptr;       // enum.Enum's "value"
    PyTypeObject *descriptor_type = nullptr;
    unsigned int descriptor_type_version = 0;
    PyObject *fget = nullptr;             // the function Enum.value
    PyObject *fget_code = nullptr;
    unsigned long generation = 0;
};

KnownEnumValue known;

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

// Finds enum.Enum's "value" descriptor and checks that it is the standard library's own; on
// success `known` holds it. Never leaves an error set.
bool recognise(PyObject *descriptor) {
    PyObject *enum_globals = module_dict("enum");
    PyObject *enum_class = enum_globals ? PyDict_GetItemString(enum_globals, "Enum") : nullptr;
    if (!enum_class || !PyType_Check(enum_class)) return false;
    if (_PyType_Lookup(reinterpret_cast<PyTypeObject *>(enum_class), "value"_n.ptr()) != descriptor) return false;
    PyTypeObject *type = Py_TYPE(descriptor);
    PyObject *get = _PyType_Lookup(type, "__get__"_n.ptr());  // also gives the type a version tag
    const bool own_get = is_function_of(get, enum_globals, "property.__get__") ||
                         is_function_of(get, module_dict("types"), "DynamicClassAttribute.__get__");
    if (!own_get || type->tp_version_tag == 0) return false;
    PyObject *fget = PyObject_GetAttr(descriptor, "fget"_n.ptr());
    if (!fget) {
        PyErr_Clear();
        return false;
    }
    if (!is_function_of(fget, enum_globals, "Enum.value") || !reads_value_only(PyFunction_GET_CODE(fget))) {
        Py_DECREF(fget);
        return false;
    }
    // Strong references, so that the addresses compared stay those of these objects; those of
    // an earlier interpreter are not released into this one.
    if (known.generation == interpreter_generation) {
        Py_XDECREF(known.descriptor);
        Py_XDECREF(reinterpret_cast<PyObject *>(known.descriptor_type));
        Py_XDECREF(known.fget);
        Py_XDECREF(known.fget_code);
    }
    known.descriptor = Py_NewRef(descriptor);
    known.descriptor_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(type)));
    known.descriptor_type_version = type->tp_version_tag;
    known.fget = fget;
    known.fget_code = Py_NewRef(PyFunction_GET_CODE(fget));
    known.generation = interpreter_generation;
    return true;
}

// Whether `descriptor` is the recognised Enum.value with its class as it was then.
bool is_known(PyObject *descriptor) {
    return known.generation == interpreter_generation && descriptor == known.descriptor &&
           Py_TYPE(descriptor) == known.descriptor_type &&
           known.descriptor_type->tp_version_tag == known.descriptor_type_version;
}

}  // namespace

PyObject *enum_member_value(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject *descriptor = _PyType_Lookup(type, "value"_n.ptr());
        // Recognised again when its class has changed since (and maybe been put back).
        if (descriptor && (is_known(descriptor) ||
                           ((known.generation != interpreter_generation || descriptor == known.descriptor) &&
                            recognise(descriptor)))) {
            // __get__: `self.fget(instance)`, with self.fget read as it reads it.
            PyObject *fget = attr_ref(descriptor, "fget"_n);
            if (!fget) return nullptr;
            const bool own = fget == known.fget && PyFunction_GET_CODE(fget) == known.fget_code;
            Py_DECREF(fget);
            // Enum.value: `return self._value_`.
            if (own) return attr_ref(o, "_value_"_n);
        }
    }
    return PyObject_GetAttr(o, "value"_n.ptr());
}

}  // namespace qm::detail
