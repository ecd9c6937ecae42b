// quillmarsh.utils.demo_site: the guard that keeps a demonstration site read-only.
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// Runs as a route dependency: returning None lets the request through, and raising ForbiddenError
// stops it.
py::object demo_site(Args &a) {
    // The request is positional argument 0.
    enum { request };
    py::object method = attr(a[request], "method"_n);
    py::object path = attr(attr(a[request], "url"_n), "path"_n);
    // GET and OPTIONS always pass, as does every method when DEMO_MODE is off.
    if (truthy(attr(a.global("settings"_n), "DEMO_MODE"_n)) && not_equals(method, "GET"_n) &&
        not_equals(method, "OPTIONS"_n)) {
        // The pair must match an entry exactly. With the defaults, (POST, /api/v1/auth/login)
        // passes while (POST, /api/v1/users) is refused.
        py::tuple pair = py::make_tuple(method, path);
        if (!contains(attr(a.global("settings"_n), "DEMO_MODE_EXCLUDE"_n), pair)) {
            py::object forbidden = attr(a.global("errors"_n), "ForbiddenError"_n);
            return raise(call(forbidden, kw<"msg">(object("演示环境下禁止执行此操作"_n))));
        }
    }
    return py::none();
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
