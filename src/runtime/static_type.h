// Static type objects for the runtime's and the frame's native types.
#pragma once

#include <Python.h>

#include <cstring>

namespace qm {

// A zeroed static type object with its header set, ready for its slots to be filled in.
inline PyTypeObject blank_type() {
    PyTypeObject t;
    std::memset(&t, 0, sizeof t);
    Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
    return t;
}

}  // namespace qm
