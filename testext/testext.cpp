// A test-only extension built from the runtime sources: functions, coroutines, classes and
// imports of every shape the runtime supports, for the runtime tests. Never installed.
#include "runtime/expressions.h"
#include "runtime/fast_paths.h"
#include "runtime/runtime.h"

namespace py = pybind11;
using qm::Args;
using qm::ClassBody;
using qm::ClassDef;
using qm::FunctionDef;
using qm::ParamKind;
using qm::Param;
using qm::Scope;
using qm::operator""_n;

namespace {

// def everything(a, b: int = 2, /, c=3, *args, d, e: str = "e", **kwargs) -> tuple
py::object everything(Args &a) {
    // The seven indexes are the seven parameters of everything, so the tuple shows what each one
    // was bound to. For example, everything(1, d=4) leaves b=2, c=3 and e="e" from the defaults,
    // an empty args tuple and an empty kwargs dict.
    return py::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}

// This body is shared by two, three, kwonly and fresh_async, and each gives back its first
// parameter whatever else was passed.
py::object first(Args &a) { return a[0]; }

// This is the body of with_default, so with_default(1) gives 5 from the default and
// with_default(1, b=9) gives 9.
py::object keyword_b(Args &a) { return a[1]; }

// The multiplication goes through Python's own operator, so double_async(3) awaits to 6 and a str
// argument is repeated instead.
py::object double_it(Args &a) { return a[0] * py::int_(2); }

// Both fail_with and the async fail_async use this body, so one exception can be compared on the
// plain call path and the coroutine path.
py::object fail_with(Args &a) { return qm::raise(a[0]); }

// f(x, b=y, c=y): a call with keywords through one vectorcall.
py::object call_with_keywords(Args &a) { return qm::call(a[0], a[1], qm::kw<"b">(a[2]), qm::kw<"c">(a[2])); }

// Counter.fail uses index 1 because index 0 is self.
py::object fail_with_second(Args &a) { return qm::raise(a[1]); }

// VALUE is set to 1 in exec_testext before any function can run. read_missing_global asks instead
// for NOT_THERE, which nothing sets.
py::object read_global(Args &a) { return a.global("VALUE"_n); }

// obj.value through the runtime's attribute verb (a property's getter is called directly).
py::object read_value(Args &a) { return qm::attr(a[0], "value"_n); }

// text.split(".") through the runtime's verb.
py::object split_dots(Args &a) { return qm::split(a[0], "."_n); }

// This is the body of nothing, which gives back None.
py::object none_body(Args &) { return py::none(); }

// This is Counter.__init__. The attribute it sets is the one listed in Counter's
// static_attributes.
py::object counter_init(Args &a) {
    a[0].attr("count") = a[1];
    return py::none();
}

// Counter uses this body three times: as fetch (a coroutine), as value, and as the getter of the
// current property.
py::object counter_value(Args &a) { return a[0].attr("count"); }

// make is wrapped in classmethod, so index 0 is the class it was reached through. Counter.make(5)
// builds a Counter, and SubCounter.make(5) builds a SubCounter.
py::object counter_make(Args &a) { return a[0](a[1]); }

// A subclass method calling super(Sub, self).value() through the __class__ cell.
py::object sub_value(Args &a) {
    // The lookup starts after SubCounter by way of the class cell passed as this function's
    // closure. SubCounter(3).value() gets 3 from Counter.value and gives 103.
    py::object base = qm::call_super(a, "value"_n);
    return base + py::int_(100);
}

// Every bound argument, in code-object order: lets a test compare the binding with a `def`.
py::object all_locals(Args &a) {
    // The length comes from co_nlocals of the function's own __code__, so defaults(0) gives (0, 1,
    // 2): one item per local, with the defaults filled in.
    int n = a.function().attr("__code__").attr("co_nlocals").cast<int>();
    py::tuple result(n);
    for (int i = 0; i < n; ++i) result[i] = a[i];
    return result;
}

// relay(fn, *args): fn(*args), for exceptions passing through a native function.
py::object relay(Args &a) { return a[0](*a[1]); }

// The garbage collector's clearing of one object (its tp_clear), while references to it
// remain: what other objects of a collected cycle may still see.
py::object gc_clear(Args &a) {
    PyObject *obj = a[0].ptr();
    inquiry clear = Py_TYPE(obj)->tp_clear;
    // A type with no tp_clear cannot be cleared this way, so the test gets a TypeError instead of
    // a call through a null pointer.
    if (!clear) throw py::type_error("the object has no tp_clear");
    // The status tp_clear returns is not looked at, and the object stays alive because the
    // argument still holds it.
    clear(obj);
    return py::none();
}

// The dataclass gives y the default 0, so Point(2).total() is 2 + 0 = 2.
py::object point_total(Args &a) { return a[0].attr("x") + a[0].attr("y"); }

// Cell 0 is the one make_adder puts in the closure, so make_adder(10)(5) gives 15.
py::object adder(Args &a) { return a[0] + a.cell(0); }

// A local function per call, for tests that change a function's attributes.
py::object make_fresh(Args &a) {
    // Each call builds a new function object, so a test that changes its attributes leaves other
    // calls' functions as they were. fresh(0) gives (0, 1, 2) through all_locals.
    return qm::make_function(a.globals(), FunctionDef{.name = "fresh",
                                                      .params = {{.name = "a"},
                                                                 {.name = "b", .default_value = py::int_(1)},
                                                                 {.name = "c", .default_value = py::int_(2),
                                                                  .kind = ParamKind::keyword_only}},
                                                      .body = all_locals,
                                                      .qualname = "make_fresh.<locals>.fresh"});
}

// A local coroutine function per call, for tests that clear a function.
py::object make_fresh_async(Args &a) {
    // A new coroutine function is made per call, so a test may clear one without touching the
    // functions other tests use.
    return qm::make_function(a.globals(), FunctionDef{.name = "fresh_async",
                                                      .params = {{.name = "x"}},
                                                      .body = first,
                                                      .is_async = true,
                                                      .qualname = "make_fresh_async.<locals>.fresh_async"});
}

py::object make_adder(Args &a) {
    // The cell holds n at the time make_adder is called. It is the only item of the closure tuple,
    // matching a.cell(0) in adder.
    py::object cell = py::reinterpret_steal<py::object>(PyCell_New(a[0].ptr()));
    return qm::make_function(a.globals(), FunctionDef{.name = "adder",
                                                      .params = {{.name = "x"}},
                                                      .body = adder,
                                                      .qualname = "make_adder.<locals>.adder",
                                                      .closure = py::make_tuple(cell)});
}

py::object record_init(Args &a) {
    a[0].attr("name") = a[1];
    a[0].attr("size") = a[2];
    // The label joins the two values with a colon, so Record("a", 3).label is "a:3".
    a[0].attr("label") = py::str("{}:{}").format(a[1], a[2]);
    return py::none();
}

// Cell 0 is the class cell handed in through who's closure, so who answers as `return __class__`
// does in the class statement above.
py::object probe_who(Args &a) { return a.cell(0); }

// run_class_statement(namespace, bases, keywords, local=False, firstlineno=1):
//
//     class Probe(*bases, **keywords):
//         """Probe."""
//         first: int
//         attr = value
//         def who(self):
//             return __class__
//
// against `namespace` as module globals: at module level (bound there), or else inside a
// function named run_class_statement.
py::object run_class_statement(Args &a) {
    // The namespace stands in for the module globals, so `value` in the body and the names looked
    // up through b(...) are resolved against it.
    py::dict ns = a[0];
    // Any truthy object counts as local, by Python truth testing.
    bool local = py::bool_(a[3]);
    ClassDef def{
        .name = "Probe",
        .bases = py::tuple(a[1]),
        .keywords = py::dict(a[2]),
        .doc = "Probe.",
        .annotated = true,
        .body =
            [](ClassBody &b) {
                // The annotation is read through the body's own name lookup, as `first: int` is in
                // the statement.
                b.annotate("first", b("int"));
                // A test must provide `value` through the namespace or the builtins for this step
                // to find it.
                b.set("attr", b("value"));
                // The class cell in who's closure is what probe_who reads back.
                b.def(FunctionDef{.name = "who",
                                  .params = {{.name = "self"}},
                                  .body = probe_who,
                                  .closure = py::make_tuple(b.class_cell())});
            },
        .qualname = local ? "run_class_statement.<locals>.Probe" : "",
        .firstlineno = a[4].cast<int>(),
    };
    // Scope::cls binds Probe in the namespace, as a module-level statement does. make_class only
    // hands the class back, as the statement inside a function leaves it in a local.
    return local ? qm::make_class(ns, std::move(def)) : Scope(ns).cls(std::move(def));
}

// decorated_class_statement(step):
//
//     @step("outer")
//     @step("inner")
//     class Decorated(step("base"), metaclass=step("metaclass")):
//         attr = step("body")
//     return Decorated
py::object decorated_class_statement(Args &a) {
    py::object step = a[0];
    // The members are evaluated in written order, so step is called with "outer", "inner", "base"
    // and "metaclass" in that order. The lambda takes step by value and calls it with "body" only
    // when the class body is run.
    ClassDef def{
        .decorators = {qm::call(step, "outer"_n), qm::call(step, "inner"_n)},
        .name = "Decorated",
        .bases = py::make_tuple(qm::call(step, "base"_n)),
        .keywords = qm::dict_of("metaclass"_n, qm::call(step, "metaclass"_n)),
        .body = [step](ClassBody &b) { b.set("attr", qm::call(step, "body"_n)); },
        .qualname = "decorated_class_statement.<locals>.Decorated",
    };
    return qm::make_class(a.globals(), std::move(def));
}

// with_block(manager, block):
//
//     with manager as value:
//         block(value)
py::object with_block(Args &a) {
    // The callback gets the value __enter__ returned, as the `as` target would.
    qm::with_statement(a[0], [&](py::handle value) { qm::call(a[1], value); });
    return py::none();
}

// with_no_target(manager, block):
//
//     with manager:
//         block()
py::object with_no_target(Args &a) {
    // Here the result of __enter__ is not used, as in a `with` statement with no target.
    qm::with_statement(a[0], [&] { qm::call(a[1]); });
    return py::none();
}

// Import statements run against a scratch namespace; the namespace is the result.
py::dict scratch_namespace(py::handle package) {
    py::dict ns;
    // With no package the namespace gets a fixed module name. Otherwise the package doubles as
    // __name__, and __package__ anchors the relative imports that run_from_import makes with level
    // above 0.
    ns["__name__"] = package.is_none() ? py::str("_qm_scratch") : py::str(package);
    ns["__package__"] = package;
    return ns;
}

// run_import(dotted, asname=None): `import dotted [as asname]`
py::object run_import(Args &a) {
    py::dict ns = scratch_namespace(py::none());
    // The std::string is kept in a variable so the pointer from c_str() stays valid for the
    // import.
    std::string dotted = py::str(a[0]);
    if (a[1].is_none()) {
        Scope(ns).import(dotted.c_str());
    } else {
        std::string asname = py::str(a[1]);
        Scope(ns).import(dotted.c_str(), asname.c_str());
    }
    return ns;
}

// run_from_import(module, name, level=0, package=None): `from module import name`
py::object run_from_import(Args &a) {
    py::dict ns = scratch_namespace(a[3]);
    std::string module = py::str(a[0]), name = py::str(a[1]);
    // A single name is imported, with the level taken from the call's third argument.
    Scope(ns).from_import(module.c_str(), {name.c_str()}, a[2].cast<int>());
    return ns;
}

// run_star_import(module): `from module import *`
py::object run_star_import(Args &a) {
    py::dict ns = scratch_namespace(py::none());
    std::string module = py::str(a[0]);
    Scope(ns).star_import(module.c_str());
    return ns;
}

void exec_testext(Scope &g) {
    // These statements run in written order against the module's namespace, and later ones read
    // what earlier ones bound.
    g.import("os");
    g.import("os.path", "ospath");
    // The pair binds collections.abc under the name collections_abc, as `abc as collections_abc`
    // would.
    g.from_import("collections", {"OrderedDict", {"abc", "collections_abc"}});
    g.from_import("importlib", {"machinery"});  // a submodule reached through the import
    // read_global reads this value.
    g.set("VALUE", py::int_(1));

    // Each parameter kind appears once here, with annotations on b and e and a return annotation,
    // so binding and __annotations__ can both be checked.
    g.def(FunctionDef{
        .name = "everything",
        .params = {{.name = "a", .kind = ParamKind::positional_only},
                   {.name = "b", .annotation = g("int"), .default_value = py::int_(2), .kind = ParamKind::positional_only},
                   {.name = "c", .default_value = py::int_(3)},
                   {.name = "args", .kind = ParamKind::var_positional},
                   {.name = "d", .kind = ParamKind::keyword_only},
                   {.name = "e", .annotation = g("str"), .default_value = py::str("e"), .kind = ParamKind::keyword_only},
                   {.name = "kwargs", .kind = ParamKind::var_keyword}},
        .returns = g("tuple"),
        .doc = "Binds every kind of parameter.",
        .body = everything,
    });
    // A function defined here becomes an attribute of the module, under its name.
    g.def(FunctionDef{.name = "two", .params = {{.name = "a"}, {.name = "b"}}, .body = first});
    g.def(FunctionDef{.name = "three",
                      .params = {{.name = "a"}, {.name = "b"}, {.name = "c"}},
                      .doc = "\n    Takes three.\n\n    Returns the first.\n    ",
                      .body = first});
    g.def(FunctionDef{.name = "with_default",
                      .params = {{.name = "a"}, {.name = "b", .default_value = py::int_(5)}},
                      .body = keyword_b});
    g.def(FunctionDef{.name = "kwonly",
                      .params = {{.name = "a"}, {.name = "b", .kind = ParamKind::keyword_only},
                                 {.name = "c", .kind = ParamKind::keyword_only}},
                      .body = first});
    g.def(FunctionDef{.name = "read_global", .body = read_global});
    g.def(FunctionDef{.name = "read_value", .params = {{.name = "obj"}}, .body = read_value});
    g.def(FunctionDef{.name = "split_dots", .params = {{.name = "text"}}, .body = split_dots});
    g.def(FunctionDef{.name = "call_with_keywords",
                      .params = {{.name = "f"}, {.name = "x"}, {.name = "y"}},
                      .body = call_with_keywords});
    // The lambda is the whole body, because no test needs it elsewhere.
    g.def(FunctionDef{.name = "read_missing_global", .body = [](Args &a) { return a.global("NOT_THERE"_n); }});
    g.def(FunctionDef{.name = "fail_with", .params = {{.name = "exc"}}, .body = fail_with});
    // With is_async set, the call yields a coroutine that awaits to the body's result.
    g.def(FunctionDef{.name = "double_async",
                      .params = {{.name = "x", .annotation = g("int")}},
                      .returns = g("int"),
                      .body = double_it,
                      .is_async = true});
    g.def(FunctionDef{.name = "fail_async", .params = {{.name = "exc"}}, .body = fail_with, .is_async = true});
    g.def(FunctionDef{.name = "nothing", .body = none_body});
    g.def(FunctionDef{.name = "relay",
                      .params = {{.name = "fn"}, {.name = "args", .kind = ParamKind::var_positional}},
                      .body = relay});
    g.def(FunctionDef{.name = "relay_async",
                      .params = {{.name = "fn"}, {.name = "args", .kind = ParamKind::var_positional}},
                      .body = relay,
                      .is_async = true});
    g.def(FunctionDef{.name = "gc_clear", .params = {{.name = "obj"}}, .body = gc_clear});

    // Signatures for comparing argument binding with the same `def`s.
    g.def(FunctionDef{.name = "one", .params = {{.name = "a"}}, .body = all_locals});
    g.def(FunctionDef{.name = "posonly",
                      .params = {{.name = "a", .kind = ParamKind::positional_only},
                                 {.name = "b", .kind = ParamKind::positional_only}},
                      .body = all_locals});
    g.def(FunctionDef{.name = "posonly_kwargs",
                      .params = {{.name = "a", .kind = ParamKind::positional_only},
                                 {.name = "kw", .kind = ParamKind::var_keyword}},
                      .body = all_locals});
    g.def(FunctionDef{.name = "defaults",
                      .params = {{.name = "a"},
                                 {.name = "b", .default_value = py::int_(1)},
                                 {.name = "c", .default_value = py::int_(2)}},
                      .body = all_locals});
    // b has a default while c, after it, has none. That order is only legal for keyword-only
    // parameters, as here.
    g.def(FunctionDef{.name = "kwonly_defaults",
                      .params = {{.name = "a"},
                                 {.name = "b", .default_value = py::int_(1), .kind = ParamKind::keyword_only},
                                 {.name = "c", .kind = ParamKind::keyword_only}},
                      .body = all_locals});
    g.def(FunctionDef{.name = "varargs_kwonly",
                      .params = {{.name = "args", .kind = ParamKind::var_positional},
                                 {.name = "key", .kind = ParamKind::keyword_only}},
                      .body = all_locals});
    // A required keyword-only parameter comes before one with a default, and the names differ in
    // length, for comparing binding errors with a `def` of the same signature.
    g.def(FunctionDef{.name = "spelled",
                      .params = {{.name = "xy"},
                                 {.name = "gamma", .kind = ParamKind::keyword_only},
                                 {.name = "alpha", .default_value = py::int_(1), .kind = ParamKind::keyword_only}},
                      .body = all_locals});
    g.def(FunctionDef{.name = "many",
                      .params = {{.name = "a"}, {.name = "b"}, {.name = "c"}, {.name = "d"}},
                      .doc = "Takes four.\n\n    Returns them all.\n    ",
                      .body = all_locals});
    g.def(FunctionDef{.name = "make_fresh", .body = make_fresh});
    g.def(FunctionDef{.name = "make_fresh_async", .body = make_fresh_async});
    g.def(FunctionDef{.name = "make_adder", .params = {{.name = "n"}}, .body = make_adder});
    g.def(FunctionDef{.name = "run_import",
                      .params = {{.name = "dotted"}, {.name = "asname", .default_value = py::none()}},
                      .body = run_import});
    g.def(FunctionDef{.name = "run_from_import",
                      .params = {{.name = "module"},
                                 {.name = "name"},
                                 {.name = "level", .default_value = py::int_(0)},
                                 {.name = "package", .default_value = py::none()}},
                      .body = run_from_import});
    g.def(FunctionDef{.name = "run_star_import", .params = {{.name = "module"}}, .body = run_star_import});
    // Every parameter after keywords has a default, matching the call shape
    // run_class_statement(namespace, bases, keywords) in the comment above it.
    g.def(FunctionDef{.name = "run_class_statement",
                      .params = {{.name = "namespace"},
                                 {.name = "bases"},
                                 {.name = "keywords"},
                                 {.name = "local", .default_value = py::bool_(false)},
                                 {.name = "firstlineno", .default_value = py::int_(1)}},
                      .body = run_class_statement});

    g.def(FunctionDef{.name = "decorated_class_statement",
                      .params = {{.name = "step"}},
                      .body = decorated_class_statement});
    g.def(FunctionDef{.name = "with_block", .params = {{.name = "manager"}, {.name = "block"}}, .body = with_block});
    g.def(FunctionDef{
        .name = "with_no_target", .params = {{.name = "manager"}, {.name = "block"}}, .body = with_no_target});

    // Counter has to be bound before SubCounter, whose bases read it from the module namespace.
    g.cls(ClassDef{
        .name = "Counter",
        .doc = "\n    Counts.\n    ",
        .body =
            [](ClassBody &b) {
                b.set("kind", py::str("counter"));
                b.def(FunctionDef{.name = "__init__",
                                  .params = {{.name = "self"}, {.name = "count", .annotation = b("int")}},
                                  .returns = py::none(),
                                  .body = counter_init});
                b.def(FunctionDef{
                    .name = "fetch", .params = {{.name = "self"}}, .body = counter_value, .is_async = true});
                b.def(FunctionDef{.name = "value",
                                  .params = {{.name = "self"}},
                                  .doc = "\n        The count.\n\n        Read from the instance.\n        ",
                                  .body = counter_value});
                b.def(FunctionDef{
                    .name = "fail", .params = {{.name = "self"}, {.name = "exc"}}, .body = fail_with_second});
                // b.def gives back the new function. The next line rebinds "make" to the function
                // wrapped in classmethod, as a decorator would.
                py::object make =
                    b.def(FunctionDef{.name = "make", .params = {{.name = "cls"}, {.name = "n"}}, .body = counter_make});
                // The classmethod replaces the plain function under the same name.
                b.set("make", b("classmethod")(make));
                py::object current = b.def(FunctionDef{.name = "current", .params = {{.name = "self"}}, .body = counter_value});
                b.set("current", b("property")(current));
            },
        .static_attributes = {"count"},
    });
    // The closure of SubCounter.value takes the class cell, which call_super in sub_value uses to
    // find where its lookup starts.
    g.cls(ClassDef{
        .name = "SubCounter",
        .bases = py::make_tuple(g("Counter")),
        .body =
            [](ClassBody &b) {
                b.def(FunctionDef{.name = "value",
                                  .params = {{.name = "self"}},
                                  .body = sub_value,
                                  .closure = py::make_tuple(b.class_cell())});
            },
    });
    // The decorator is reached through __import__ at run time, so dataclasses is not bound in the
    // module namespace.
    g.cls(ClassDef{
        .decorators = {g("__import__")("dataclasses").attr("dataclass")},
        .name = "Point",
        .annotated = true,
        .body =
            [](ClassBody &b) {
                b.annotate("x", b("int"));
                // y gets the default 0, and the dataclass turns it into the __init__ default.
                b.annotate("y", b("int"), py::int_(0));
                b.def(FunctionDef{
                    .name = "total", .params = {{.name = "self"}}, .returns = b("int"), .body = point_total});
            },
    });
    // The listed names include a repeat, and as the note says it counts once. firstlineno 7 gives
    // the class a first line other than the default.
    g.cls(ClassDef{
        .name = "Record",
        .doc = "A name and a size.",
        .annotated = true,
        .body =
            [](ClassBody &b) {
                b.annotate("name", b("str"));
                b.annotate("size", b("int"), py::int_(0));
                b.def(FunctionDef{.name = "__init__",
                                  .params = {{.name = "self"},
                                             {.name = "name"},
                                             {.name = "size", .default_value = py::int_(0)}},
                                  .body = record_init});
            },
        .static_attributes = {"size", "name", "label", "name"},  // any order; a repeat counts once
        .firstlineno = 7,
    });
}

}  // namespace

PYBIND11_MODULE(_qm_testext, m) {
    // The module's own __dict__ is borrowed as the global scope, so everything exec_testext binds
    // lands on the imported module.
    Scope g(py::reinterpret_borrow<py::dict>(m.attr("__dict__")));
    exec_testext(g);
}
