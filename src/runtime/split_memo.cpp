// str.split(sep) for the verbs, with the parts of recently split strings remembered.
//
// A body such as `t('response.success')` splits the same constant key on every call. A str
// never changes, so its parts are the same texts each time: the runtime keeps the parts of
// the last strings it split (with a reference to each string, so that its address cannot
// be taken by another object meanwhile) and makes the caller's new list from them, instead
// of cutting the text again and hashing new substrings at every dictionary lookup.
#include "runtime/fast_paths.h"

#include <cstdint>

namespace qm::detail {

namespace {

// Only short texts are remembered: the memory held stays small whatever is split.
constexpr Py_ssize_t kLongestRemembered = 256;
constexpr std::size_t kSlots = 16;

struct SplitSeen {
    PyObject *text = nullptr;   // strong: the string split
    PyObject *sep = nullptr;    // the separator (an interned name, kept by its Name)
    PyObject *parts = nullptr;  // strong: a tuple of the parts
    unsigned long generation = 0;
};
SplitSeen split_seen[kSlots];

// A new list holding the remembered parts.
PyObject *list_of(PyObject *parts) {
    const Py_ssize_t n = PyTuple_GET_SIZE(parts);
    PyObject *list = PyList_New(n);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(PyTuple_GET_ITEM(parts, i)));
    return list;
}

}  // namespace

PyObject *split_exact_str(PyObject *text, PyObject *sep) {
    SplitSeen &seen = split_seen[(reinterpret_cast<std::uintptr_t>(text) >> 4) % kSlots];
    if (seen.text == text && seen.sep == sep && seen.generation == interpreter_generation) [[likely]]
        return list_of(seen.parts);
    PyObject *list = PyUnicode_Split(text, sep, -1);
    if (!list || PyUnicode_GET_LENGTH(text) > kLongestRemembered) return list;
    PyObject *parts = PyList_AsTuple(list);
    if (!parts) {
        Py_DECREF(list);
        return nullptr;
    }
    // The slot's previous entry is released unless it belongs to an interpreter that has
    // been finalised since (its objects are gone with it).
    SplitSeen previous = seen.generation == interpreter_generation ? seen : SplitSeen{};
    seen = {Py_NewRef(text), sep, parts, interpreter_generation};
    Py_XDECREF(previous.text);
    Py_XDECREF(previous.parts);
    return list;
}

}  // namespace qm::detail
