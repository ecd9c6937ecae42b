// quillmarsh.app.task.api.router: the task router v1, built at import either from the
// router mapping named by SERVING_MODULES or from the default router modules.
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

bool truthy(const py::object &value) { return py::bool_(value); }

// `first, second = value`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(Args &a, const py::object &value) {
    py::object type = py::type::of(value);
    if (!py::hasattr(type, "__iter__") && !py::hasattr(type, "__getitem__")) {
        py::str message = py::str("cannot unpack non-iterable {} object").format(type.attr("__name__"));
        qm::throw_exception(a.global("TypeError"_n)(message));
    }
    std::vector<py::object> values;
    for (py::handle item : py::iter(value)) {
        values.push_back(py::reinterpret_borrow<py::object>(item));
        if (values.size() > 2) break;
    }
    if (values.size() < 2) {
        py::str message = py::str("not enough values to unpack (expected 2, got {})").format(values.size());
        qm::throw_exception(a.global("ValueError"_n)(message));
    }
    if (values.size() > 2) qm::throw_exception(a.global("ValueError"_n)("too many values to unpack (expected 2)"));
    return {values[0], values[1]};
}

// APIRouter(prefix=f"{settings.FASTAPI_API_V1_PATH}/tasks", tags=["defined_tasks"])
py::object new_task_router(Args &a) {
    py::object api_router = a.global("APIRouter"_n);
    py::object prefix = py::str("{}/tasks").format(a.global("settings"_n).attr("FASTAPI_API_V1_PATH"));
    py::list tags;
    tags.append("defined_tasks");
    return api_router(py::arg("prefix") = prefix, py::arg("tags") = tags);
}

py::object dynamic_import_routers(Args &a) {
    py::object module_names = a[0];
    if (module_names.is_none()) module_names = a.global("DEFAULT_MODULES"_n);
    py::list routers;
    for (py::handle item : py::iter(module_names)) {
        py::object module_name = py::reinterpret_borrow<py::object>(item);
        try {
            py::object module = a.global("importlib"_n).attr("import_module")(module_name);
            if (truthy(a.global("hasattr"_n)(module, "router"))) {
                routers.append(module.attr("router"));
            } else {
                a.global("print"_n)(py::str("警告: 模块 {} 缺少 'router' 属性").format(module_name));
            }
        } catch (...) {
            Caught e;
        if (!e.matches(a.global("ImportError"_n))) e.reraise();
            a.global("print"_n)(py::str("警告: 无法导入模块 {}: {}").format(module_name, e.value()));
        }
    }
    return routers;
}

py::object dynamic_import_from_module_path(Args &a) {
    py::object module_path = a[0];
    try {
        if (qm::contains(module_path, py::str(".")) && !truthy(module_path.attr("endswith")("."))) {
            py::object parts = module_path.attr("rsplit")(".", 1);
            auto [module_name, attr_name] = unpack_pair(a, parts);
            py::object module = a.global("importlib"_n).attr("import_module")(module_name);
            if (truthy(a.global("hasattr"_n)(module, attr_name))) {
                return a.global("getattr"_n)(module, attr_name);
            }
            a.global("print"_n)(py::str("警告: 模块 {} 中没有属性 {}").format(module_name, attr_name));
        } else {
            a.global("print"_n)(py::str("警告: 无效的模块路径 {}").format(module_path));
        }
    } catch (...) {
        Caught e;
        if (!e.matches(a.global("Exception"_n))) e.reraise();
        if (e.matches(a.global("ImportError"_n))) {
            a.global("print"_n)(py::str("警告: 无法导入模块 {}: {}").format(module_path, e.value()));
        } else {
            a.global("print"_n)(py::str("警告: 导入模块时发生错误 {}: {}").format(module_path, e.value()));
        }
    }
    return py::none();
}

py::object create_v1_router(Args &a) {
    py::object modules = a[0];
    py::object module_config = a.global("os"_n).attr("environ").attr("get")("SERVING_MODULES");
    if (truthy(module_config)) {
        try {
            py::object routers_dict = a.global("dynamic_import_from_module_path"_n)(module_config);
            py::object v1 = new_task_router(a);
            if (truthy(routers_dict)) {
                for (py::handle item : py::iter(routers_dict.attr("items")())) {
                    auto [path, router] = unpack_pair(a, py::reinterpret_borrow<py::object>(item));
                    v1.attr("include_router")(router, py::arg("prefix") = path);
                }
                return v1;
            }
        } catch (...) {
            Caught e;
        if (!e.matches(a.global("Exception"_n))) e.reraise();
            // The partly filled router is dropped: the default routers take over.
            a.global("print"_n)(py::str("警告: 解析模块列表时出错 {}: {}").format(module_config, e.value()));
        }
    }
    py::object routers = a.global("dynamic_import_routers"_n)(modules);
    py::object v1 = new_task_router(a);
    if (py::len(routers) > 0) {
        v1.attr("include_router")(routers[py::int_(0)], py::arg("prefix") = "/demo");
    }
    return v1;
}

}  // namespace

void exec_quillmarsh_app_task_api_router(Scope &g) {
    g.import("importlib");
    g.import("os");
    g.from_import("fastapi", {"APIRouter"});
    g.from_import("quillmarsh.core.conf", {"settings"});

    py::list default_modules;
    default_modules.append("quillmarsh.app.task.api.demo.demo");
    g.set("DEFAULT_MODULES", default_modules);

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

    g.set("v1", g("create_v1_router")());
}

}  // namespace qm::modules
