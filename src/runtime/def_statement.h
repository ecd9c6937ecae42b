// A `def` statement inside a function body, which runs again at every call of the body.
//
// Each run makes a new function object, as the interpreter's MAKE_FUNCTION does, but what
// the statement fixes (name, qualified name, parameters, docstring, code object) is made
// once: the first run builds the definition, and every run (the first included) hands out a
// new function that shares those parts and takes what the run evaluates (the annotations)
// and what it reads from the module at that moment (__module__, __builtins__).
//
//     py::object request = a.global("Request"_n);             // annotations, evaluated by this run
//     static DefStatement handler_def;
//     py::object handler = handler_def.run(a, {request}, [&] {  // the definition: first run only
//         return FunctionDef{.name = "handler", .params = {{.name = "request", .annotation = request}}, ...};
//     });
//
// The annotation values are passed in the order the definition lists them (parameters, then
// the return annotation). A definition with default values or a closure is evaluated per run
// by the interpreter too, and is not supported here: use make_function for it.
#pragma once

#include <initializer_list>

#include "runtime/runtime.h"

namespace qm {

class DefStatement {
  public:
    DefStatement() = default;
    DefStatement(const DefStatement &) = delete;
    DefStatement &operator=(const DefStatement &) = delete;

    template <class Define>
    py::object run(const Args &a, std::initializer_list<py::handle> annotations, Define &&define) {
        if (!prepared_for(a)) prepare(a, define());
        return make(annotations);
    }

  private:
    bool prepared_for(const Args &a);
    void prepare(const Args &a, FunctionDef def);
    py::object make(std::initializer_list<py::handle> annotations);

    struct State {
        // The function made from the definition, never handed out; kept for the life of the
        // interpreter (like the names), for the module whose globals it was made with.
        detail::Held prototype;
        detail::Held annotation_items;  // the definition's annotations: (name, value, ...)
        // What the last run read from the module namespace for __module__ and __builtins__,
        // under the namespace's guard.
        detail::DictGuard globals;
        detail::Held module;
        detail::Held builtins;
    };
    detail::PerInterpreter<State> state_;
};

}  // namespace qm
