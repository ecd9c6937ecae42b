// Names and constant strings written in a module file, made into interned str objects once
// and kept: `"split"_n` is one object for the whole process, created on first use.
//
// The cached object belongs to the interpreter that created it. An embedding program may
// finalise the interpreter and start a new one; each new interpreter bumps a generation
// number, and a cached name from an older generation is made again.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qm {

namespace detail {
// Bumped whenever the runtime starts in a fresh interpreter.
extern unsigned long interpreter_generation;
// Throws the pending Python error (defined with the rest of the error handling).
[[noreturn]] void throw_pending();

// A dict's version tag: it changes whenever the dict is modified, and a new dict never has
// the tag of another (the interpreter's global counter), so (dict, version) pins contents.
// The field is deprecated from 3.12 on but still maintained there and in 3.13, with one
// exception in 3.13: attribute stores into an object's inline values leave the tag of the
// dict that shares those values unchanged (attributes.cpp never caches such a dict).
inline uint64_t dict_version(PyObject *dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}
}  // namespace detail

// A string literal usable as a template argument.
template <std::size_t N>
struct fixed_string {
    char text[N];
    constexpr fixed_string(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// A str object made once from a literal.
class Name {
  public:
    constexpr explicit Name(const char *text) : text_(text) {}
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;

    // The interned str (borrowed: the name keeps it); throws if it cannot be made.
    PyObject *ptr() const {
        if (object_ && generation_ == detail::interpreter_generation) [[likely]]
            return object_;
        return make();
    }
    const char *text() const { return text_; }

    // The last global lookup of this name (Args::global): the value found, where, and the
    // versions of the module dict and of builtins at the time. While neither dict has
    // changed since, a lookup finds the same value.
    struct GlobalHit {
        PyObject *globals = nullptr;
        PyObject *builtins = nullptr;  // NULL: found in the module dict
        uint64_t globals_version = 0;
        uint64_t builtins_version = 0;
        PyObject *value = nullptr;     // borrowed: the dict that holds it has not changed
        unsigned long generation = 0;
    };
    GlobalHit &global_hit() const { return global_hit_; }

    // The last attribute read of this name (qm::attr) whose route through the type of the
    // object is worth remembering: the type, its version tag then, and one of
    // - `property`: a property the type defines for the name, read by calling its getter;
    // - `getattr`: the type's __getattr__, for a class that defines one beside the default
    //   __getattribute__ (the instance lookup runs first, __getattr__ only when it fails);
    // - `generic`: neither, on a type with the generic attribute lookup: no property to look for.
    // Both objects are borrowed: while the type keeps its version tag, its namespace and its
    // bases' are unchanged, and they hold them.
    struct AttrHit {
        PyTypeObject *type = nullptr;
        unsigned int version = 0;
        PyObject *property = nullptr;
        PyObject *getattr = nullptr;
        bool generic = false;
        // With getattr or generic: the type has no attribute of this name, and its instances a __dict__.
        bool absent = false;
        unsigned long generation = 0;
        // With absent: where the name stood among the instance dict's entries when the read was
        // recorded (a PyDict_Next position), or -1. Only a hint: the entry there is checked.
        Py_ssize_t dict_position = -1;
        // With absent: the instance dict the name was last found in, its version tag then, and
        // the value found (borrowed: while the dict keeps that tag, it is unchanged and holds it).
        // The dict is only compared, never dereferenced: a dict made later at the same address
        // has another tag.
        PyObject *dict = nullptr;
        uint64_t dict_version = 0;
        PyObject *dict_value = nullptr;
    };
    AttrHit &attr_hit() const { return attr_hit_; }

  private:
    PyObject *make() const {
        PyObject *s = PyUnicode_InternFromString(text_);
        if (!s) detail::throw_pending();
        object_ = s;  // kept for the life of the interpreter, like the interned table's own entry
        generation_ = detail::interpreter_generation;
        return s;
    }
    const char *text_;
    mutable PyObject *object_ = nullptr;
    mutable unsigned long generation_ = 0;
    mutable GlobalHit global_hit_{};
    mutable AttrHit attr_hit_{};
};

namespace detail {
template <fixed_string S>
inline Name literal{S.text};
}  // namespace detail

// "split"_n: the interned str "split", made once.
template <fixed_string S>
constexpr const Name &operator""_n() {
    return detail::literal<S>;
}

}  // namespace qm
