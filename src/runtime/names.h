// Names and constant strings written in a module file, made into interned str objects once
// and kept: `"split"_n` is one object for the whole process, created on first use.
//
// The cached object belongs to the interpreter that created it (guards.h: PerInterpreter): a
// name is made again in a new interpreter.
#pragma once

#include <Python.h>

#include "runtime/guards.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qm {

namespace detail {
// Throws the pending Python error (defined with the rest of the error handling).
[[noreturn]] void throw_pending();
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
        if (PyObject *o = object_.get().get()) [[likely]]
            return o;
        return make();
    }
    const char *text() const { return text_; }

    // The last global lookup of this name (Args::global): the value found, the module dict it
    // was looked up in and, when the module dict lacked it, the builtins it was found in. While
    // both dicts hold, a lookup finds the same value.
    struct GlobalHit {
        detail::DictGuard globals;
        detail::DictGuard builtins;  // not recorded: found in the module dict
        detail::Held value;
    };
    GlobalHit &global_hit() const { return global_hit_.get(); }

    // The last attribute read of this name (qm::attr) whose route through type(o) is worth
    // remembering, with the type guard it was recorded under:
    // - `property`: a property (exactly the built-in type) the type finds for the name, read
    //   by calling its getter;
    // - `getattr`: the type's __getattr__, for a class that defines one beside the default
    //   __getattribute__ (the instance lookup runs first, __getattr__ only when it fails);
    // - `generic`: neither, on a type with the generic attribute lookup: no property to look for.
    enum class Route : unsigned char { none, property, getattr, generic };
    struct AttrHit {
        detail::TypeGuard type;
        Route route = Route::none;
        detail::Held descriptor;  // the property, or __getattr__
        // With getattr or generic: the type has no attribute of this name, and its instances a __dict__.
        bool absent = false;
        // With absent: where the name stood among the instance dict's entries when the read was
        // recorded (a PyDict_Next position), or -1. Only a hint: the entry there is checked.
        Py_ssize_t dict_position = -1;
        // With absent: the instance dict the name was last found in, and the value found then.
        detail::DictGuard dict;
        detail::Held dict_value;
    };
    AttrHit &attr_hit() const { return attr_hit_.get(); }

  private:
    PyObject *make() const {
        PyObject *s = PyUnicode_InternFromString(text_);
        if (!s) detail::throw_pending();
        // Kept for the life of the interpreter, like the interned table's own entry.
        Py_XDECREF(object_.get().exchange(s));
        Py_DECREF(s);
        return s;
    }
    const char *text_;
    mutable detail::PerInterpreter<detail::Held> object_{};
    mutable detail::PerInterpreter<GlobalHit> global_hit_{};
    mutable detail::PerInterpreter<AttrHit> attr_hit_{};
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
