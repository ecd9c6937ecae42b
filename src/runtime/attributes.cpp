// Attribute reads of the runtime's verbs: the cached property read behind qm::attr.
#include "runtime/calls.h"
#include "runtime/saved_error.h"

#include <structmember.h>

#include <cstring>

namespace qm::detail {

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

}  // namespace

Py_ssize_t property_getter_offset = kNotLookedUp;

PyObject *attr_lookup(PyObject *o, const Name &name) {
    PyObject *key = name.ptr();
    PyTypeObject *tp = Py_TYPE(o);
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        if (property_getter_offset == kNotLookedUp) property_getter_offset = find_property_getter_offset();
        PyObject *descr = property_getter_offset >= 0 ? _PyType_Lookup(tp, key) : nullptr;
        const bool versioned = tp->tp_version_tag != 0
#if PY_VERSION_HEX < 0x030D0000
                               && (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)
#endif
            ;
        if (descr && Py_IS_TYPE(descr, &PyProperty_Type) && versioned) {
            name.attr_hit() = {tp, tp->tp_version_tag, descr, interpreter_generation};
        }
    }
    return PyObject_GetAttr(o, key);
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
