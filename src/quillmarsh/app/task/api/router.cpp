// quillmarsh.app.task.api.router: the task router v1, built at import either from the
// router mapping named by SERVING_MODULES or from the default router modules.
#include "runtime/expressions.h"
#include "runtime/fast_paths.h"
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// APIRouter(prefix=f'{settings.FASTAPI_API_V1_PATH}/tasks', tags=['defined_tasks'])
py::object new_task_router(Args &a) {
    // Built again on each call, so every router starts empty; with FASTAPI_API_V1_PATH "/api/v1"
    // the prefix is "/api/v1/tasks".
    py::object api_router = a.global("APIRouter"_n);
    py::object prefix = fstring(attr(a.global("settings"_n), "FASTAPI_API_V1_PATH"_n), "/tasks"_n);
    return call(api_router, kw<"prefix">(prefix), kw<"tags">(list_of("defined_tasks"_n)));
}

// None selects DEFAULT_MODULES, read at call time. Each name is imported in order, and the result
// keeps that order, leaving out modules without `router` and those raising ImportError (both only
// warn). Any other exception ends the loop and propagates.
py::object dynamic_import_routers(Args &a) {
    enum { module_names };
    py::object to_import = a[module_names];
    if (to_import.is_none()) to_import = a.global("DEFAULT_MODULES"_n);
    py::list routers = list_of();
    for (py::handle module_name : py::iter(to_import)) {
        try {
            py::object module = call(attr(a.global("importlib"_n), "import_module"_n), module_name);
            if (call_hasattr(a.global("hasattr"_n), module, "router"_n)) {
                append(routers, attr(module, "router"_n));
            } else {
                print_text(a, "警告: 模块 "_n, module_name, " 缺少 'router' 属性"_n);
            }
        } catch (...) {
            Caught e;
            if (!e.matches(a.global("ImportError"_n))) e.reraise();
            print_text(a, "警告: 无法导入模块 "_n, module_name, ": "_n, e.value());
        }
    }
    return routers;
}

// Splits on the last dot: "example.api.router.ROUTERS" gives module "example.api.router" and
// attribute "ROUTERS". Every failure ends in None. ImportError and other Exception subclasses only
// print a warning; anything outside Exception is re-raised.
py::object dynamic_import_from_module_path(Args &a) {
    enum { module_path };
    try {
        // A path with no dot, or one ending in a dot such as "pkg.", cannot be split into module
        // and attribute, so it only warns.
        if (contains(a[module_path], "."_n) && !endswith(a[module_path], "."_n)) {
            auto [module_name, attr_name] = unpack<2>(rsplit(a[module_path], "."_n, 1_i));
            py::object module = call(attr(a.global("importlib"_n), "import_module"_n), module_name);
            if (call_hasattr(a.global("hasattr"_n), module, attr_name)) {
                return call(a.global("getattr"_n), module, attr_name);
            }
            print_text(a, "警告: 模块 "_n, module_name, " 中没有属性 "_n, attr_name);
        } else {
            print_text(a, "警告: 无效的模块路径 "_n, a[module_path]);
        }
    } catch (...) {
        Caught e;
        if (e.matches(a.global("ImportError"_n))) {
            print_text(a, "警告: 无法导入模块 "_n, a[module_path], ": "_n, e.value());
        } else if (e.matches(a.global("Exception"_n))) {
            print_text(a, "警告: 导入模块时发生错误 "_n, a[module_path], ": "_n, e.value());
        } else {
            e.reraise();
        }
    }
    return py::none();
}

// The environment wins: the value is read when this is called, so it must be set before the module
// is imported. `modules` is used only when SERVING_MODULES is unset or empty, gives a falsy
// mapping, or fails.
py::object create_v1_router(Args &a) {
    enum { modules };
    py::object module_config =
        call_method(attr(a.global("os"_n), "environ"_n), "get"_n, "SERVING_MODULES"_n);
    if (truthy(module_config)) {
        try {
            // The value must have items() yielding (prefix, router) pairs; anything else raises
            // inside the try and falls back to the defaults.
            py::object routers_dict = call(a.global("dynamic_import_from_module_path"_n), module_config);
            py::object v1 = new_task_router(a);
            if (truthy(routers_dict)) {
                for (py::handle pair : py::iter(call_method(routers_dict, "items"_n))) {
                    auto [path, router] = unpack<2>(pair);
                    call_method(v1, "include_router"_n, router, kw<"prefix">(path));
                }
                return v1;
            }
        } catch (...) {
            Caught e;
            if (!e.matches(a.global("Exception"_n))) e.reraise();
            // The partly filled router is dropped: the default routers take over.
            print_text(a, "警告: 解析模块列表时出错 "_n, module_config, ": "_n, e.value());
        }
    }
    // Runs only when no mapping was used.
    py::object routers = call(a.global("dynamic_import_routers"_n), a[modules]);
    py::object v1 = new_task_router(a);
    // Only the first imported router is included, always under "/demo", however many modules were
    // listed.
    if (greater(call(a.global("len"_n), routers), 0_i)) {
        call_method(v1, "include_router"_n, item(routers, 0_i), kw<"prefix">("/demo"_n));
    }
    return v1;
}

}  // namespace

void exec_quillmarsh_app_task_api_router(Scope &g) {
    g.import("importlib");
    g.import("os");
    g.from_import("fastapi", {"APIRouter"});
    g.from_import("quillmarsh.core.conf", {"settings"});

    // Must be bound before 679 runs, since the fallback reads it as a global then.
    g.set("DEFAULT_MODULES", list_of("quillmarsh.app.task.api.demo.demo"_n));

    g.def(FunctionDef{.name = "dynamic_import_routers",
                      .params = {{.name = "module_names", .default_value = py::none()}},
                      .doc = "\n    动态导入指定模块中的 FastAPI 路由实例\n    \n"
                             "    :param module_names: 模块路径列表，如 ['module.path.router_module']\n"
                             "    :return: 包含成功导入的 router 实例的列表\n    ",
                      .body = &dynamic_import_routers});
    g.def(FunctionDef{.name = "dynamic_import_from_module_path",
                      .params = {{.name = "module_path"}},
                      .doc = "\n    从模块路径动态导入路由字典，如 example.api.router.ROUTERS\n    \n"
                             "    :param module_path: 模块路径，如 example.api.router.ROUTERS\n"
                             "    :return: 路由字典\n    ",
                      .body = &dynamic_import_from_module_path});
    g.def(FunctionDef{.name = "create_v1_router",
                      .params = {{.name = "modules", .default_value = py::none()}},
                      .doc = "\n    创建 v1 版本的任务路由\n    \n"
                             "    :param modules: 自定义模块路径列表（可选）或者模块属性路径（如 example.api.router.ROUTERS）\n"
                             "    :return: 配置好的 APIRouter 实例\n    ",
                      .body = &create_v1_router});

    // Built once, at import, so the router set is fixed for this process.
    g.set("v1", g("create_v1_router")());
}

}  // namespace qm::modules
