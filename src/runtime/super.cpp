// super(__class__, self).name without a super object: the lookup that super_getattro does,
// starting after the defining class in the MRO of self's type.
#include "runtime/native_function.h"
#include "runtime/runtime.h"

namespace qm::detail {

namespace {

// The attribute through a real super object: for the rare shapes the fast path leaves out.
PyObject *through_super_object(PyObject *cls, PyObject *self, PyObject *name) {
    PyObject *args[2] = {cls, self};
    PyObject *sup = PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PySuper_Type), args, 2, nullptr);
    if (!sup) return nullptr;
    PyObject *v = PyObject_GetAttr(sup, name);
    Py_DECREF(sup);
    return v;
}

// The type dict (a new reference). From 3.12 a static builtin type keeps its dict with the
// interpreter, not in tp_dict.
PyObject *type_dict(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!type->tp_dict) return PyType_GetDict(type);
#endif
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
}

}  // namespace

PyObject *super_lookup(PyObject *function, PyObject *cls, PyObject *self, PyObject *name, bool *unbound) {
    // The body's previous lookup answers while type(self) holds its guard: its MRO and every
    // namespace in it are as they were, so the search would find the same function. Only a
    // search that ran no code is kept (see below).
    NativeFunction *fn = Py_IS_TYPE(function, &NativeFunctionType) ? reinterpret_cast<NativeFunction *>(function)
                                                                    : nullptr;
    PyTypeObject *start = Py_TYPE(self);
    if (fn) {
        const NativeFunction::SuperHit &hit = fn->super_hit;
        if (hit.type.holds(start) && hit.cls.get() == cls && hit.name.get() == name) [[likely]] {
            *unbound = true;
            return Py_NewRef(hit.function.get());
        }
    }
    *unbound = false;
    if (!PyType_Check(cls) || PyType_Check(self) || !PyType_IsSubtype(start, reinterpret_cast<PyTypeObject *>(cls)) ||
        name == "__class__"_n.ptr()) {  // names come interned: one str object per text
        // Class-level super, proxies whose __class__ differs, and the errors: the real thing.
        return through_super_object(cls, self, name);
    }
    const unsigned int version = version_tag(start);  // before the search: a change during it fails the guard
    PyObject *mro = start->tp_mro;
    if (!mro) return through_super_object(cls, self, name);
    Py_INCREF(mro);
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro, i) != cls) ++i;
    PyObject *found = nullptr;
    // Whether the search could have run code: a namespace with a key other than an exact str
    // compares it with the name through its own __eq__, which a kept answer would skip.
    bool plain_keys = true;
    for (++i; i < n; ++i) {
        PyObject *dict = type_dict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) continue;
        plain_keys = plain_keys && str_keys_only(dict);
        found = PyDict_GetItemWithError(dict, name);
        Py_XINCREF(found);
        Py_DECREF(dict);
        if (found || PyErr_Occurred()) break;
    }
    Py_DECREF(mro);
    if (!found) {
        if (PyErr_Occurred()) return nullptr;
        return through_super_object(cls, self, name);
    }
    // A function-like attribute is called with self in front, as a bound method would do.
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *unbound = true;
        if (fn && plain_keys) {
            NativeFunction::SuperHit &hit = fn->super_hit;
            Released<4> released;
            released.add(hit.type.record(start, version));
            released.add(hit.cls.exchange(cls));
            released.add(hit.name.exchange(name));
            released.add(hit.function.exchange(found));
        }
        return found;
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return found;
    PyObject *bound = get(found, self, reinterpret_cast<PyObject *>(start));
    Py_DECREF(found);
    return bound;
}

}  // namespace qm::detail
