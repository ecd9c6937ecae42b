// str.split(sep) for the verbs, with the parts of recently split strings remembered.
//
// A body such as `t('response.success')` splits the same constant key on every call. A str
// never changes, so its parts are the same texts each time: the runtime keeps the parts of
// the last strings it split (with a reference to each string, so that its address cannot
// be taken by another object meanwhile) and makes the caller's new list from them, instead
// of cutting the text again and hashing new substrings at every dictionary lookup.
#include "runtime/fast_paths.h"

#include <array>
#include <cstdint>

namespace qm::detail {

namespace {

// Only short texts are remembered: the memory held stays small whatever is split.
constexpr Py_ssize_t kLongestRemembered = 256;
constexpr std::size_t kSlots = 16;

struct SplitSeen {
    Held text;   // the string split
    Held sep;    // the separator
    Held parts;  // a tuple of the parts
};
PerInterpreter<std::array<SplitSeen, kSlots>> split_seen;

// A new list holding the parts (the tuple is held meanwhile: making the list may start the
// collector, whose finalizers may split other strings into the same slot).
PyObject *list_of(PyObject *parts) {
    Py_INCREF(parts);
    const Py_ssize_t n = PyTuple_GET_SIZE(parts);
    PyObject *list = PyList_New(n);
    for (Py_ssize_t i = 0; list && i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(PyTuple_GET_ITEM(parts, i)));
    Py_DECREF(parts);
    return list;
}

}  // namespace

PyObject *split_exact_str(PyObject *text, PyObject *sep) {
    SplitSeen &seen = split_seen.get()[(reinterpret_cast<std::uintptr_t>(text) >> 4) % kSlots];
    if (seen.text.get() == text && seen.sep.get() == sep) [[likely]]
        return list_of(seen.parts.get());
    PyObject *list = PyUnicode_Split(text, sep, -1);
    if (!list || PyUnicode_GET_LENGTH(text) > kLongestRemembered) return list;
    PyObject *parts = PyList_AsTuple(list);
    if (!parts) {
        Py_DECREF(list);
        return nullptr;
    }
    Released<3> released;
    released.add(seen.text.exchange(text));
    released.add(seen.sep.exchange(sep));
    released.add(seen.parts.exchange(parts));
    Py_DECREF(parts);
    return list;
}

}  // namespace qm::detail
