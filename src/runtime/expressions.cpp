// f-strings, unpacking and imports inside bodies, as the interpreter's instructions do them.
#include "runtime/expressions.h"

#include <cstring>

#include "runtime/native_function.h"

namespace qm {

namespace detail {

py::object join_pieces(PyObject **pieces, std::size_t n) {
    // A lone piece is the text itself, as for f"{x}" or a constant.
    if (n == 1) return py::reinterpret_steal<py::object>(pieces[0]);
    // BUILD_STRING: one allocation of the joined length and widest character kind. Every
    // piece is a str: a constant, or what format() gave (which checks that it is one).
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (std::size_t i = 0; i < n; ++i) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(pieces[i]) < 0) {
            for (std::size_t j = 0; j < n; ++j) Py_DECREF(pieces[j]);
            throw_python_error();
        }
#endif
        length += PyUnicode_GET_LENGTH(pieces[i]);
        Py_UCS4 widest_here = PyUnicode_MAX_CHAR_VALUE(pieces[i]);
        if (widest_here > widest) widest = widest_here;
    }
    PyObject *result = PyUnicode_New(length, widest);
    if (result) {
        const int kind = PyUnicode_KIND(result);
        void *data = PyUnicode_DATA(result);
        Py_ssize_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            PyObject *piece = pieces[i];
            const Py_ssize_t len = PyUnicode_GET_LENGTH(piece);
            const int piece_kind = PyUnicode_KIND(piece);
            const void *piece_data = PyUnicode_DATA(piece);
            if (piece_kind == kind) {
                std::memcpy(static_cast<char *>(data) + at * kind, piece_data, static_cast<std::size_t>(len * kind));
            } else {
                // A narrower piece, widened character by character.
                for (Py_ssize_t j = 0; j < len; ++j) {
                    PyUnicode_WRITE(kind, data, at + j, PyUnicode_READ(piece_kind, piece_data, j));
                }
            }
            at += len;
        }
    }
    for (std::size_t i = 0; i < n; ++i) Py_DECREF(pieces[i]);
    return steal_or_throw(result);
}

void unpack_into(PyObject *value, PyObject **out, Py_ssize_t n) {
    // UNPACK_SEQUENCE: an exact tuple or list of the right length directly, anything else by
    // iteration, with the interpreter's messages.
    if ((PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == n) ||
        (PyList_CheckExact(value) && PyList_GET_SIZE(value) == n)) {
        PyObject **items = PyTuple_CheckExact(value) ? &PyTuple_GET_ITEM(value, 0) : &PyList_GET_ITEM(value, 0);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Py_NewRef(items[i]);
        return;
    }
    PyObject *it = PyObject_GetIter(value);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        throw_python_error();
    }
    Py_ssize_t got = 0;
    auto fail = [&]() {
        for (Py_ssize_t i = 0; i < got; ++i) Py_DECREF(out[i]);
        Py_DECREF(it);
        throw_python_error();
    };
    for (; got < n; ++got) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)",
                             static_cast<int>(n), static_cast<int>(got));
            }
            fail();
        }
        out[got] = item;
    }
    PyObject *extra = PyIter_Next(it);
    if (!extra) {
        if (PyErr_Occurred()) fail();
        Py_DECREF(it);
        return;
    }
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", static_cast<int>(n));
    fail();
}

namespace {

// Whether `f` is the interpreter's built-in __import__ (the C function of the builtins
// module), which IMPORT_NAME skips for a direct call of the import system.
bool is_builtin_import(PyObject *f) {
    static PyCFunction builtin_import = nullptr;
    if (!PyCFunction_Check(f)) return false;
    PyCFunction meth = PyCFunction_GET_FUNCTION(f);
    if (builtin_import) return meth == builtin_import;
    // Recognised once, by its name and its module: any other object is called.
    PyObject *self = PyCFunction_GET_SELF(f);
    auto *cfunction = reinterpret_cast<PyCFunctionObject *>(f);
    if (!self || !PyModule_Check(self) || std::strcmp(cfunction->m_ml->ml_name, "__import__") != 0) return false;
    const char *module_name = PyModule_GetName(self);
    if (!module_name) {
        PyErr_Clear();
        return false;
    }
    if (std::strcmp(module_name, "builtins") != 0) return false;
    builtin_import = meth;
    return true;
}

// getattr(obj, name, None): a new reference, or NULL when obj has no such attribute;
// throws on any other error.
PyObject *optional_attr(PyObject *obj, const Name &name) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj, name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj, name.ptr(), &value);
#endif
    if (found < 0) throw_python_error();
    return value;
}

// What the import system gives `from name import ...` (level 0, a non-empty fromlist) for a
// module that is imported already, found without entering it: the module object when
// sys.modules holds a plain module under `name` whose spec says it is initialised
// (`_initializing` False) and which has no `__path__` (so no submodule is to be imported for
// the fromlist). NULL when any of that does not hold: then the import system is asked.
PyObject *imported_plain_module(PyObject *name) {
    PyObject *modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules)) return nullptr;
    PyObject *module = PyDict_GetItemWithError(modules, name);
    if (!module) {
        if (PyErr_Occurred()) throw_python_error();
        return nullptr;
    }
    // An exact module finds its attributes in its dict: nothing on the type shadows these.
    if (!PyModule_CheckExact(module)) return nullptr;
    PyObject *dict = PyModule_GetDict(module);
    PyObject *spec = PyDict_GetItemWithError(dict, "__spec__"_n.ptr());
    if (!spec) {
        if (PyErr_Occurred()) throw_python_error();
        return nullptr;
    }
    py::object held_spec = py::reinterpret_borrow<py::object>(spec);
    PyObject *initializing = optional_attr(spec, "_initializing"_n);
    Py_XDECREF(initializing);
    if (initializing != Py_False) return nullptr;
    for (const Name *missing : {&"__path__"_n, &"__getattr__"_n}) {
        int found = PyDict_Contains(dict, missing->ptr());
        if (found < 0) throw_python_error();
        if (found) return nullptr;
    }
    return Py_NewRef(module);
}

}  // namespace

}  // namespace detail

py::object import_name(const Args &a, const Name &module, py::handle fromlist, int level) {
    auto *fn = reinterpret_cast<detail::NativeFunction *>(a.function().ptr());
    PyObject *builtins = fn->builtins;
    PyObject *import_func = nullptr;
    if (builtins && PyDict_Check(builtins)) {
        import_func = Py_XNewRef(PyDict_GetItemWithError(builtins, "__import__"_n.ptr()));
    } else if (builtins) {
        import_func = PyObject_GetItem(builtins, "__import__"_n.ptr());
        if (!import_func && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    }
    if (!import_func) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw_python_error();
    }
    py::object holder = py::reinterpret_steal<py::object>(import_func);
    if (detail::is_builtin_import(import_func)) {
        if (level == 0 && PyTuple_CheckExact(fromlist.ptr()) && PyTuple_GET_SIZE(fromlist.ptr()) > 0) {
            if (PyObject *imported = detail::imported_plain_module(module.ptr())) {
                return py::reinterpret_steal<py::object>(imported);
            }
        }
        return detail::steal_or_throw(
            PyImport_ImportModuleLevelObject(module.ptr(), fn->globals, Py_None, fromlist.ptr(), level));
    }
    py::object level_obj = detail::steal_or_throw(PyLong_FromLong(level));
    PyObject *args[5] = {module.ptr(), fn->globals, Py_None, fromlist.ptr(), level_obj.ptr()};
    return detail::steal_or_throw(PyObject_Vectorcall(import_func, args, 5, nullptr));
}

}  // namespace qm
