// The guards every cache of the runtime is written with. A cache lets native code skip a
// generic lookup while its guard holds, and a hit must give exactly what the lookup would
// give, whatever Python code did in between. CACHES.md beside this file lists the caches.
//
//   PerInterpreter<T>   cache state of the running interpreter; forgotten (never released)
//                       when the runtime starts in a new one
//   Held                a strong reference kept by a cache
//   TypeGuard           a type, held, with its version tag: its namespace and its bases'
//                       are unchanged while it holds
//   DictGuard           a dict, held, with its version tag: its contents are unchanged while
//                       it holds
//
// The rules: whatever a cache calls, returns or compares by address is Held (or read again
// after the guard); nothing borrowed is used once code may have run (a lookup that may call
// __eq__, an allocation that may start the collector, a call); a guard records the state read
// before the lookup it stands for, so that a change made while the lookup ran fails it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>

namespace qm::detail {

// Bumped whenever the runtime starts in a fresh interpreter.
extern unsigned long interpreter_generation;

// A strong reference kept by a cache. Its destructor releases nothing: caches in static
// storage outlive the interpreter, whose objects are gone by then. `exchange` hands back
// the reference it held, for the caller to release once the cache is consistent again
// (releasing an object can run its finalizer, which may use the same cache).
class Held {
  public:
    constexpr Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    PyObject *get() const { return object_; }
    [[nodiscard]] PyObject *exchange(PyObject *o) {
        PyObject *previous = object_;
        object_ = Py_XNewRef(o);
        return previous;
    }
    // For an object that owns the cache: its traverse and clear slots.
    int visit(visitproc visit, void *arg) const { return object_ ? visit(object_, arg) : 0; }
    void clear() { Py_CLEAR(object_); }

  private:
    PyObject *object_ = nullptr;
};

// Releases references taken out of a cache by Held::exchange, after the cache is updated.
template <std::size_t N>
class Released {
  public:
    void add(PyObject *o) { objects_[count_++] = o; }
    ~Released() {
        for (std::size_t i = 0; i < count_; ++i) Py_XDECREF(objects_[i]);
    }

  private:
    PyObject *objects_[N] = {};
    std::size_t count_ = 0;
};

// Cache state of the running interpreter. An embedding program may finalise the interpreter
// and start another: the state of the old one is then dropped without releasing its objects
// (they went with it), and T starts afresh. T holds its objects in Held (or TypeGuard,
// DictGuard), whose destructors release nothing, never in py::object.
template <class T>
class PerInterpreter {
  public:
    T &get() {
        if (generation_ != interpreter_generation) [[unlikely]]
            renew();
        return value_;
    }

  private:
    [[gnu::cold]] void renew() {
        std::destroy_at(&value_);  // frees memory only: Held releases nothing
        new (&value_) T{};
        generation_ = interpreter_generation;
    }
    T value_{};
    unsigned long generation_ = 0;
};

// The type's version tag, or 0 when it has none that the interpreter keeps up to date.
inline unsigned int version_tag(PyTypeObject *tp) {
#if PY_VERSION_HEX < 0x030D0000
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return tp->tp_version_tag;
}

// A type and its version tag. While a type keeps the same nonzero tag, neither its namespace
// nor its bases' have changed: PyType_Modified takes the tag away, and from 3.11 on a tag is
// never handed out twice in one interpreter. 3.10's sys._clear_type_cache() restarts the
// counter, so a type changed since could get its old tag back: there the guard never holds,
// and no cache takes a shortcut on a type's tag.
class TypeGuard {
  public:
    static constexpr bool kAvailable = PY_VERSION_HEX >= 0x030B0000;

    bool holds(PyTypeObject *tp) const {
        if constexpr (!kAvailable) return false;
        return reinterpret_cast<PyObject *>(tp) == type_.get() && version_ == version_tag(tp);
    }
    // Records `tp` with the tag it had when the lookup this guard stands for began (0: not
    // recorded). Returns the reference to release once the cache is consistent.
    [[nodiscard]] PyObject *record(PyTypeObject *tp, unsigned int version) {
        if (!kAvailable || !version) {
            version_ = 0;
            return type_.exchange(nullptr);
        }
        version_ = version;
        return type_.exchange(reinterpret_cast<PyObject *>(tp));
    }
    int visit(visitproc visit, void *arg) const { return type_.visit(visit, arg); }
    void clear() {
        version_ = 0;
        type_.clear();
    }

  private:
    Held type_;
    unsigned int version_ = 0;
};

// Whether every key of the dict is an exact str: looking a str up in it then runs no code
// (the hash and the comparison are the built-in ones), so a cache may skip that lookup. A
// split table (an instance __dict__ sharing its class's keys) holds exact str keys only: the
// interpreter makes the dict a combined one before it stores any other key.
inline bool str_keys_only(PyObject *dict) {
    if (reinterpret_cast<PyDictObject *>(dict)->ma_values) return true;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// A dict and its version tag: every change to a dict gives it a new tag from the
// interpreter's global counter, so (dict, tag) pins its contents. This is the one place that
// reads the tag; moving to dict watchers changes this class only.
//
// One exception: from 3.13 on, a dict that shares an object's inline values (an instance
// __dict__) keeps its tag when attribute stores write those values. Such a dict is never
// recorded. A dict that does not share them never comes to share them later.
//
// A guard also stands for the lookups it lets a cache skip, so a dict is only recorded while
// every key in it is an exact str: a lookup in any other dict may run a key's __eq__, which a
// hit would leave out.
class DictGuard {
  public:
    static uint64_t version_of(PyObject *dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
    }
    // Whether every change to this dict changes its tag.
    static bool trackable(PyObject *dict) {
#if PY_VERSION_HEX >= 0x030D0000
        return !reinterpret_cast<PyDictObject *>(dict)->ma_values;
#else
        (void)dict;
        return true;
#endif
    }

    bool holds(PyObject *dict) const { return dict == dict_.get() && version_of(dict) == version_; }
    // Records `dict` with the tag it had before the lookup this guard stands for (a dict that
    // cannot be tracked clears the guard). Returns the reference to release.
    [[nodiscard]] PyObject *record(PyObject *dict, uint64_t version) {
        if (!dict || !trackable(dict) || !str_keys_only(dict)) return forget();
        version_ = version;
        return dict_.exchange(dict);
    }
    [[nodiscard]] PyObject *forget() {
        version_ = 0;
        return dict_.exchange(nullptr);
    }
    bool recorded() const { return dict_.get() != nullptr; }
    int visit(visitproc visit, void *arg) const { return dict_.visit(visit, arg); }
    void clear() {
        version_ = 0;
        dict_.clear();
    }

  private:
    Held dict_;
    uint64_t version_ = 0;
};

}  // namespace qm::detail
