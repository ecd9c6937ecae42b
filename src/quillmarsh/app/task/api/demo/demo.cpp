// quillmarsh.app.task.api.demo.demo: the demo task router.
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// Ignores `pk` and answers the constant "OK"; because the function is registered as async, the
// route awaits it and sends that string.
py::object get_task_result(Args &) { return object("OK"_n); }

}  // namespace

void exec_quillmarsh_app_task_api_demo_demo(Scope &g) {
    g.from_import("typing", {"Annotated"});
    g.from_import("fastapi", {"APIRouter", "Depends", "Path", "Query"});

    g.set("router", g("APIRouter")());

    // @router.get("/{pk}", summary=...): the decorator is evaluated before the function.
    py::object route = g("router").attr("get")("/{pk}", py::arg("summary") = "获取任务结果详情");
    py::object pk_annotation =
        g("Annotated")[py::make_tuple(g("int"), g("Path")(py::arg("description") = "任务结果 ID"))];
    // The function's globals are this module's namespace; the `Annotated[int, Path(...)]`
    // annotation has FastAPI turn the `{pk}` segment into an int, so "/7" gives pk 7 and a
    // non-numeric segment is rejected before the body runs.
    py::object function = make_function(g.dict(), FunctionDef{.name = "get_task_result",
                                                              .params = {{.name = "pk", .annotation = pk_annotation}},
                                                              .body = &get_task_result,
                                                              .is_async = true});
    // The name is bound to whatever the route decorator returns, as Python's @ syntax binds it.
    g.set("get_task_result", route(function));
}

}  // namespace qm::modules
