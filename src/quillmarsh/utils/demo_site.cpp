// quillmarsh.utils.demo_site: the guard that keeps a demonstration site read-only.
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

py::object demo_site(Args &a) {
    py::object request = a[0];
    py::object method = request.attr("method");
    py::object path = request.attr("url").attr("path");
    if (!py::bool_(py::object(a.global("settings"_n).attr("DEMO_MODE")))) return py::none();
    if (method.equal(py::str("GET"))) return py::none();
    if (method.equal(py::str("OPTIONS"))) return py::none();
    py::tuple pair = py::make_tuple(method, path);
    py::object excluded = a.global("settings"_n).attr("DEMO_MODE_EXCLUDE");
    if (qm::contains(excluded, pair)) return py::none();
    qm::throw_exception(a.global("errors"_n).attr("ForbiddenError")(py::arg("msg") = "演示环境下禁止执行此操作"));
}

}  // namespace

void exec_quillmarsh_utils_demo_site(Scope &g) {
    g.from_import("fastapi", {"Request"});
    g.from_import("quillmarsh.common.exception", {"errors"});
    g.from_import("quillmarsh.core.conf", {"settings"});

    g.def(FunctionDef{.name = "demo_site",
                      .params = {{.name = "request", .annotation = g("Request")}},
                      .returns = py::none(),
                      .doc = "\n    演示站点\n\n    :param request: FastAPI 请求对象\n    :return:\n    ",
                      .body = &demo_site,
                      .is_async = true});
}

}  // namespace qm::modules
