// The native runtime: what a module file needs to read like the module it stands for.
//
//   Scope         a module namespace: global lookup, assignment, import statements
//   FunctionDef   a `def` / `async def` statement, made into a native function
//   ClassDef      a `class` statement, run through the standard class protocol
//   Args          the bound arguments a function body receives
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/calls.h"
#include "runtime/names.h"

#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace qm {

namespace py = pybind11;

class Scope;
class Args;

// A function body: gets the bound arguments and returns the result. It reports an error by
// returning the empty object with the error set (`return raise(exc);`), or by throwing
// (PythonError, py::error_already_set), which the boundary turns into the Python exception.
using Body = py::object (*)(Args &a);

enum class ParamKind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

// One parameter, in the order it is written in the `def`.
struct Param {
    const char *name;
    py::object annotation{};     // empty: no annotation
    py::object default_value{};  // empty: no default
    ParamKind kind = ParamKind::positional_or_keyword;
};

struct FunctionDef {
    // `@decorator` lines above the def, top first: evaluated before anything else of the
    // statement (they come first in the initializer) and applied bottom-up to the function.
    std::vector<py::object> decorators{};
    const char *name;
    std::vector<Param> params{};
    py::object returns{};          // return annotation; empty: none
    const char *doc = nullptr;     // docstring exactly as written; nullptr: none
    Body body = nullptr;
    bool is_async = false;
    std::string qualname{};        // empty: the name (ClassBody::def prefixes the class)
    py::tuple closure{};           // cells the body reads through Args::cell
};

// Readies the runtime for this interpreter (types, registrations); false with an error set.
bool start_runtime();

// Runs a `def` statement in the module whose namespace is `globals`: the native function,
// with the statement's decorators applied.
py::object make_function(py::dict globals, FunctionDef def);

// The arguments after binding. Index i follows the code object's variable order:
// positional parameters, keyword-only parameters, then *args, then **kwargs. A module file
// names the positions once (an enum beside the body), so reading a parameter is an index.
// A parameter's value: a borrowed handle that also converts to an owning object
// (`py::object self = a[0];`).
class Arg : public py::handle {
  public:
    Arg(PyObject *p) : py::handle(p) {}
    template <class T>
        requires std::derived_from<T, py::object>
    operator T() const {
        return py::reinterpret_borrow<T>(*this);
    }
};

class Args {
  public:
    Args(PyObject *const *locals, PyObject *function, PyObject *globals, PyObject *builtins)
        : locals_(locals), function_(function), globals_(globals), builtins_(builtins) {}
    Arg operator[](int i) const { return locals_[i]; }
    // By name, for tests and tools; bodies read their parameters by position.
    Arg operator[](const char *name) const;
    // Contents of closure cell i (the `__class__` cell of a method, for instance).
    Arg cell(size_t i) const;
    // Global lookup in the defining module when the statement runs: module dict, then
    // builtins, else NameError.
    // The name's last lookup answers while the module dict it searched (and the builtins,
    // when the value came from there) hold their guards: a lookup would find the same value.
    py::object global(const Name &name) const {
        const Name::GlobalHit &hit = name.global_hit();
        if (hit.globals.holds(globals_) && (!hit.builtins.recorded() || hit.builtins.holds(builtins_))) [[likely]]
            return py::reinterpret_borrow<py::object>(hit.value.get());
        return global_slow(name);
    }
    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }
    py::handle function() const { return function_; }

  private:
    py::object global_slow(const Name &name) const;
    PyObject *const *locals_;
    PyObject *function_;
    PyObject *globals_;
    PyObject *builtins_;
};

// super().name(args...) in a method whose `__class__` cell is closure cell 0 and whose
// first parameter is self: looks the name up after the class in type(self).__mro__, as
// super(__class__, self) does, without making a super object or a bound method.
template <class... A>
py::object call_super(const Args &a, const Name &name, const A &...args);

// An import alias: `from m import name as asname`.
struct Alias {
    const char *name;
    const char *asname = nullptr;
    Alias(const char *n) : name(n) {}
    Alias(const char *n, const char *a) : name(n), asname(a) {}
};

struct ClassDef;
class ClassBody;

// A module namespace. Statements of a module run against one of these.
class Scope {
  public:
    explicit Scope(py::dict globals);
    // Name lookup as a statement does it at run time: globals, builtins, else NameError.
    py::object operator()(const char *name) const;
    void set(const char *name, py::handle value) const;
    py::dict dict() const { return globals_; }

    // `import a.b.c` binds `a`; `import a.b as c` binds c to the submodule.
    void import(const char *dotted, const char *asname = nullptr) const;
    // `from module import names` (level > 0: relative to __package__).
    void from_import(const char *module, std::initializer_list<Alias> names, int level = 0) const;
    // `from module import *`
    void star_import(const char *module, int level = 0) const;
    // `def` at module level: makes the function and binds its name.
    py::object def(FunctionDef def) const;
    // `class` at module level: runs the class statement and binds its name.
    py::object cls(ClassDef def) const;

  private:
    py::dict globals_;
};

// The namespace of a class body while it runs.
class ClassBody {
  public:
    ClassBody(py::object ns, py::dict globals, std::string qualname, bool annotated = false)
        : ns_(std::move(ns)), globals_(std::move(globals)), qualname_(std::move(qualname)), annotated_(annotated) {}
    // Lookup from the body: class namespace, then globals, then builtins.
    py::object operator()(const char *name) const;
    void set(const char *name, py::handle value) const;
    // `name: annotation` (and `= value` when given), recorded in __annotations__ in order.
    // Only in a class whose ClassDef sets `annotated`.
    void annotate(const char *name, py::handle annotation, py::handle value = py::handle()) const;
    // A method; its qualname is the class's qualname + "." + name unless given.
    py::object def(FunctionDef def) const;
    // The `__class__` cell for methods that call super(): pass it in FunctionDef::closure.
    py::object class_cell();
    bool has_class_cell() const { return static_cast<bool>(cell_); }
    py::object ns() const { return ns_; }
    py::dict globals() const { return globals_; }
    const std::string &qualname() const { return qualname_; }

  private:
    py::object ns_;
    py::dict globals_;
    std::string qualname_;
    bool annotated_;
    py::object cell_{};
};

using ClassBodyFn = std::function<void(ClassBody &body)>;

// A `class` statement. The namespace receives what the compiler puts there, in its order:
// __module__, __qualname__, __firstlineno__ (3.13), __annotations__ (when `annotated`),
// __doc__, the body's statements, __static_attributes__ (3.13), __classcell__.
struct ClassDef {
    // `@decorator` lines above the class, top first: evaluated before the bases and keywords
    // (they come first in the initializer) and applied bottom-up once the class is made.
    std::vector<py::object> decorators{};
    const char *name;
    py::tuple bases{};
    py::dict keywords{};                 // metaclass=..., and other class keywords
    const char *doc = nullptr;           // docstring exactly as written
    bool annotated = false;              // the body annotates names (`x: int`): __annotations__ comes first
    ClassBodyFn body = nullptr;          // the statements after the docstring
    std::string qualname{};              // empty: the name
    // The names the class's methods assign as `self.<name>` (3.13's __static_attributes__,
    // sorted there); any order here.
    std::vector<const char *> static_attributes{};
    int firstlineno = 1;                 // line of the statement (its first decorator): __firstlineno__ on 3.13
};

// Runs a class statement (for a class nested in a function, use this directly; Scope::cls
// runs one at module level).
py::object make_class(py::dict globals, ClassDef def);

// The docstring as this interpreter version stores it.
py::object docstring(const char *text);


namespace detail {
// The attribute `name` found after `cls` in the MRO of type(self) (a new reference, or NULL
// with an error). `unbound` is set when it is to be called with self in front. `function` is
// the native function whose body asks; it keeps the last lookup for the next call.
PyObject *super_lookup(PyObject *function, PyObject *cls, PyObject *self, PyObject *name, bool *unbound);
}  // namespace detail

template <class... A>
py::object call_super(const Args &a, const Name &name, const A &...args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come after the positional ones");
    constexpr std::size_t n = sizeof...(A);
    constexpr std::size_t nkw = (0 + ... + (detail::keyword_name<A>::is_keyword ? 1 : 0));
    PyObject *self = a[0].ptr();
    bool unbound = false;
    py::object f = detail::steal_or_throw(detail::super_lookup(a.function().ptr(), a.cell(0).ptr(), self, name.ptr(), &unbound));
    PyObject *stack[n + 2] = {nullptr, self, detail::arg_ptr(args)...};
    PyObject *names = nkw ? detail::keyword_names<A...>() : nullptr;
    PyObject **first = unbound ? stack + 1 : stack + 2;
    const std::size_t positional = (unbound ? 1 : 0) + n - nkw;
    return detail::steal_or_throw(
        PyObject_Vectorcall(f.ptr(), first, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

}  // namespace qm
