// A test-only extension built from the runtime sources: functions, coroutines, classes and
// imports of every shape the runtime supports, for the runtime tests. Never installed.
#include "runtime/runtime.h"

namespace py = pybind11;
using qm::Args;
using qm::ClassBody;
using qm::ClassDef;
using qm::FunctionDef;
using qm::Kind;
using qm::Param;
using qm::Scope;

namespace {

// def everything(a, b: int = 2, /, c=3, *args, d, e: str = "e", **kwargs) -> tuple
py::object everything(Args &a) {
    return py::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}

py::object first(Args &a) { return a[0]; }

py::object keyword_b(Args &a) { return a[1]; }

py::object double_it(Args &a) { return a[0] * py::int_(2); }

py::object fail_with(Args &a) {
    qm::raise(a[0]);
}

py::object read_global(Args &a) { return a.global("VALUE"); }

py::object none_body(Args &) { return py::none(); }

py::object counter_init(Args &a) {
    a[0].attr("count") = a[1];
    return py::none();
}

py::object counter_value(Args &a) { return a[0].attr("count"); }

py::object counter_make(Args &a) { return a[0](a[1]); }

// A subclass method calling super(Sub, self).value() through the __class__ cell.
py::object sub_value(Args &a) {
    py::object base = a.global("super")(a.cell(0), a[0]).attr("value")();
    return base + py::int_(100);
}

void exec_testext(Scope &g) {
    g.import("os");
    g.import("os.path", "ospath");
    g.from_import("collections", {"OrderedDict", {"abc", "collections_abc"}});
    g.from_import("importlib", {"machinery"});  // a submodule reached through the import
    g.set("VALUE", py::int_(1));

    g.def(FunctionDef{
        .name = "everything",
        .params = {{.name = "a", .kind = Kind::positional_only},
                   {.name = "b", .annotation = g("int"), .default_value = py::int_(2), .kind = Kind::positional_only},
                   {.name = "c", .default_value = py::int_(3)},
                   {.name = "args", .kind = Kind::var_positional},
                   {.name = "d", .kind = Kind::keyword_only},
                   {.name = "e", .annotation = g("str"), .default_value = py::str("e"), .kind = Kind::keyword_only},
                   {.name = "kwargs", .kind = Kind::var_keyword}},
        .returns = g("tuple"),
        .doc = "Binds every kind of parameter.",
        .body = everything,
    });
    g.def(FunctionDef{.name = "two", .params = {{.name = "a"}, {.name = "b"}}, .body = first});
    g.def(FunctionDef{.name = "three",
                      .params = {{.name = "a"}, {.name = "b"}, {.name = "c"}},
                      .doc = "\n    Takes three.\n\n    Returns the first.\n    ",
                      .body = first});
    g.def(FunctionDef{.name = "with_default",
                      .params = {{.name = "a"}, {.name = "b", .default_value = py::int_(5)}},
                      .body = keyword_b});
    g.def(FunctionDef{.name = "kwonly",
                      .params = {{.name = "a"}, {.name = "b", .kind = Kind::keyword_only},
                                 {.name = "c", .kind = Kind::keyword_only}},
                      .body = first});
    g.def(FunctionDef{.name = "read_global", .body = read_global});
    g.def(FunctionDef{.name = "read_missing_global", .body = [](Args &a) { return a.global("NOT_THERE"); }});
    g.def(FunctionDef{.name = "fail_with", .params = {{.name = "exc"}}, .body = fail_with});
    g.def(FunctionDef{.name = "double_async",
                      .params = {{.name = "x", .annotation = g("int")}},
                      .returns = g("int"),
                      .body = double_it,
                      .is_async = true});
    g.def(FunctionDef{.name = "fail_async", .params = {{.name = "exc"}}, .body = fail_with, .is_async = true});
    g.def(FunctionDef{.name = "nothing", .body = none_body});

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
                b.def(FunctionDef{.name = "value", .params = {{.name = "self"}}, .body = counter_value});
                py::object make =
                    b.def(FunctionDef{.name = "make", .params = {{.name = "cls"}, {.name = "n"}}, .body = counter_make});
                b.set("make", b("classmethod")(make));
                py::object current = b.def(FunctionDef{.name = "current", .params = {{.name = "self"}}, .body = counter_value});
                b.set("current", b("property")(current));
            },
    });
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
    py::object dataclass = g("__import__")("dataclasses").attr("dataclass");
    g.cls(ClassDef{
        .name = "Point",
        .body =
            [](ClassBody &b) {
                b.annotate("x", b("int"));
                b.annotate("y", b("int"), py::int_(0));
            },
        .decorators = {dataclass},
    });
}

}  // namespace

PYBIND11_MODULE(_qm_testext, m) {
    Scope g(py::reinterpret_borrow<py::dict>(m.attr("__dict__")));
    exec_testext(g);
}
