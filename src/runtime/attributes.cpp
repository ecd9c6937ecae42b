// Attribute reads of the runtime's verbs: the cached property read behind qm::attr.
#include "runtime/calls.h"
#include "runtime/saved_error.h"

#include <structmember.h>

#include <cstring>

namespace qm::detail {

namespace py = pybind11;

namespace {

constexpr Py_ssize_t kNotLookedUp = -2;

// The offset of the `fget` member of the property type: the getter as the object holds it
// (it changes when property.__init__ runs again, so it is read at each use).
Py_ssize_t find_property_getter_offset() {
    for (PyMemberDef *m = PyProperty_Type.tp_members; m && m->name; ++m) {
        if (std::strcmp(m->name, "fget") == 0 && m->type == T_OBJECT) return m->offset;
    }
    return -1;
}

// What PyObject_GetAttr adds to an AttributeError that leaves the lookup: the object and
// the name, unless the exception names them already.
void add_attribute_error_context(PyObject *o, PyObject *name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyObject *exc = take_pending_exception();
    if (PyErr_GivenExceptionMatches(exc, PyExc_AttributeError)) {
        auto *error = reinterpret_cast<PyAttributeErrorObject *>(exc);
        if (!error->name && !error->obj &&
            (PyObject_SetAttr(exc, "name"_n.ptr(), name) < 0 || PyObject_SetAttr(exc, "obj"_n.ptr(), o) < 0)) {
            Py_DECREF(exc);
            return;
        }
    }
    restore_exception(exc);
}

// The slot the interpreter gives a class that defines __getattr__ and keeps object's
// __getattribute__: read off a class made for the purpose, once (it is one function of the
// interpreter's library). NULL when the class could not be made.
getattrofunc find_getattr_hook_slot() noexcept {
    SavedError pending;  // making the class runs Python code: a pending error waits meanwhile
    PyObject *result = nullptr;
    PyObject *ns = PyDict_New();
    if (ns && PyDict_SetItemString(ns, "__getattr__", Py_None) == 0) {
        result = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O)O", "getattr_probe",
                                       reinterpret_cast<PyObject *>(&PyBaseObject_Type), ns);
    }
    Py_XDECREF(ns);
    getattrofunc slot = nullptr;
    if (result && PyType_Check(result)) slot = reinterpret_cast<PyTypeObject *>(result)->tp_getattro;
    if (slot == PyObject_GenericGetAttr) slot = nullptr;
    Py_XDECREF(result);
    PyErr_Clear();
    return slot;
}

// __getattribute__ as the type has it is object's own (or missing): the slot for a class with
// __getattr__ then reads the instance generically before falling back to __getattr__.
bool default_getattribute(PyObject *getattribute) {
    return !getattribute || (Py_IS_TYPE(getattribute, &PyWrapperDescr_Type) &&
                             reinterpret_cast<PyWrapperDescrObject *>(getattribute)->d_wrapped ==
                                 reinterpret_cast<void *>(PyObject_GenericGetAttr));
}

// getattr(self, name) for the __getattr__ found on the class, bound as the interpreter binds it.
PyObject *call_getattr(PyObject *self, PyObject *getattr, PyObject *name) {
    if (PyType_HasFeature(Py_TYPE(getattr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyObject *args[] = {self, name};
        return PyObject_Vectorcall(getattr, args, 2, nullptr);
    }
    PyObject *bound = nullptr;
    if (descrgetfunc get = Py_TYPE(getattr)->tp_descr_get) {
        bound = get(getattr, self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
        if (!bound) return nullptr;
        getattr = bound;
    }
    PyObject *result = PyObject_CallOneArg(getattr, name);
    Py_XDECREF(bound);
    return result;
}

bool getattr_hook_looked_up = false;

// A dict key that is the attribute name: the name itself, or an exact str with its text (a
// str always uses the narrowest kind that holds its text, so equal texts have equal kinds).
bool same_name(PyObject *key, PyObject *name) {
    if (key == name) return true;
    if (!PyUnicode_CheckExact(key)) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    const int kind = PyUnicode_KIND(key);
    return length == PyUnicode_GET_LENGTH(name) && kind == static_cast<int>(PyUnicode_KIND(name)) &&
           std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name), static_cast<size_t>(length) * kind) == 0;
}

// The PyDict_Next position of the entry for `name` in o.__dict__, or -1 (never with an error
// set). Run when a read is recorded, not on every read.
Py_ssize_t instance_dict_position(PyObject *o, PyObject *name) {
    PyObject *dict = PyObject_GenericGetDict(o, nullptr);
    if (!dict) {
        PyErr_Clear();
        return -1;
    }
    Py_ssize_t position = 0, found = -1;
    PyObject *key, *value;
    while (found < 0 && PyDict_Next(dict, &position, &key, &value)) {
        if (same_name(key, name)) found = position - 1;
    }
    Py_DECREF(dict);
    return found;
}

}  // namespace

Py_ssize_t property_getter_offset = kNotLookedUp;
getattrofunc getattr_hook_slot = nullptr;

PyObject *attr_lookup(PyObject *o, const Name &name) {
    PyObject *key = name.ptr();
    if constexpr (!TypeGuard::kAvailable) return PyObject_GetAttr(o, key);
    PyTypeObject *tp = Py_TYPE(o);
    // The tag before the type lookups (0: nothing can be recorded). Anything that changes the
    // type from here on, code run by an allocation included, fails the guard recorded below.
    const unsigned int version = version_tag(tp);
    Name::Route route = Name::Route::none;
    py::object descriptor;
    bool absent = false;
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        if (property_getter_offset == kNotLookedUp) property_getter_offset = find_property_getter_offset();
        if (property_getter_offset >= 0 && version) {
            PyObject *descr = _PyType_Lookup(tp, key);  // borrowed; runs no code
            if (descr && Py_IS_TYPE(descr, &PyProperty_Type)) {
                route = Name::Route::property;
                descriptor = py::reinterpret_borrow<py::object>(descr);
            } else {
                route = Name::Route::generic;
                absent = !descr && tp->tp_dictoffset != 0;
            }
        }
    } else if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        if (!getattr_hook_looked_up) {
            getattr_hook_looked_up = true;
            getattr_hook_slot = find_getattr_hook_slot();
        }
        if (getattr_hook_slot && tp->tp_getattro == getattr_hook_slot && version) {
            PyObject *getattr = _PyType_Lookup(tp, "__getattr__"_n.ptr());
            if (getattr && default_getattribute(_PyType_Lookup(tp, "__getattribute__"_n.ptr()))) {
                route = Name::Route::getattr;
                descriptor = py::reinterpret_borrow<py::object>(getattr);
                absent = tp->tp_dictoffset != 0 && !_PyType_Lookup(tp, key);
            }
        }
    }
    if (route != Name::Route::none) {
        const Py_ssize_t position = absent ? instance_dict_position(o, key) : -1;
        Name::AttrHit &hit = name.attr_hit();
        Released<2> released;
        released.add(hit.type.record(tp, version));
        released.add(hit.descriptor.exchange(descriptor.ptr()));
        hit.route = route;
        hit.absent = absent;
        hit.dict_position = position;
    }
    return PyObject_GetAttr(o, key);
}

// o.__dict__[name] for the generic lookup of a name its class does not have: a new
// reference, or NULL with no error when the dict lacks it (or an error). A read of the dict
// the name was last found in, unchanged since, gives the value found then. Otherwise the entry
// where the name stood when the read was recorded is tried first, as the interpreter's own
// attribute hint does: instances of one class usually hold their attributes in the same
// order, so the hint spares the search.
PyObject *instance_dict_value(PyObject *o, const Name &name) {
    PyObject *dict = PyObject_GenericGetDict(o, nullptr);
    if (!dict) return nullptr;
    Name::AttrHit &hit = name.attr_hit();
    PyObject *value;
    if (hit.dict.holds(dict)) [[likely]] {
        value = Py_NewRef(hit.dict_value.get());
    } else {
        const uint64_t version = DictGuard::version_of(dict);
        Py_ssize_t position = hit.dict_position;
        PyObject *key;
        // The hint spares the lookup only where the lookup would run no code.
        if (position < 0 || !str_keys_only(dict) || !PyDict_Next(dict, &position, &key, &value) ||
            !same_name(key, name.ptr())) {
            value = PyDict_GetItemWithError(dict, name.ptr());  // may run a stored key's __eq__
        }
        Py_XINCREF(value);
        if (value) {
            Released<2> released;
            released.add(hit.dict.record(dict, version));
            released.add(hit.dict_value.exchange(value));
        }
    }
    Py_DECREF(dict);
    return value;
}

PyObject *instance_attr(PyObject *o, const Name &name) {
    PyObject *value = instance_dict_value(o, name);
    if (!value) [[unlikely]] {
        // What the generic lookup raises when neither the class nor the instance has the name.
#if PY_VERSION_HEX >= 0x030C0000
        constexpr const char *kMissing = "'%.100s' object has no attribute '%U'";
#else
        constexpr const char *kMissing = "'%.50s' object has no attribute '%U'";
#endif
        if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, kMissing, Py_TYPE(o)->tp_name, name.ptr());
        add_attribute_error_context(o, name.ptr());
    }
    return value;
}

PyObject *attr_then_getattr(PyObject *o, PyObject *getattr, const Name &name, bool absent) {
    PyObject *key = name.ptr();
    // The instance lookup may run a descriptor (or a key's __eq__) that changes the class.
    Py_INCREF(getattr);
    PyObject *result;
    if (absent) {
        result = instance_dict_value(o, name);
        if (!result && (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_AttributeError))) {
            PyErr_Clear();
            result = call_getattr(o, getattr, key);
        }
    } else {
#if PY_VERSION_HEX >= 0x030C0000
        result = _PyObject_GenericGetAttrWithDict(o, key, nullptr, 1);
        if (!result && !PyErr_Occurred()) result = call_getattr(o, getattr, key);
#else
        result = PyObject_GenericGetAttr(o, key);
        if (!result && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            result = call_getattr(o, getattr, key);
        }
#endif
    }
    Py_DECREF(getattr);
    if (!result) [[unlikely]]
        add_attribute_error_context(o, key);
    return result;
}

PyObject *call_property_getter(PyObject *property, PyObject *getter, PyObject *o, const Name &name) {
    // The generic lookup holds the descriptor while its getter runs.
    Py_INCREF(property);
    PyObject *args[2] = {nullptr, o};
    PyObject *result = PyObject_Vectorcall(getter, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(property);
    if (!result) [[unlikely]]
        add_attribute_error_context(o, name.ptr());
    return result;
}

}  // namespace qm::detail
