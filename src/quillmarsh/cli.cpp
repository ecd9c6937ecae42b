// quillmarsh.cli: the command line that prints the service panel and serves the application with granian.
#include "runtime/runtime.h"

namespace qm::modules {

using namespace pybind11::literals;

namespace {

// The built-in print, looked up when the statement runs.
void builtin_print(const Args &a, const py::object &text) { a.global("print"_n)(text); }

py::object CustomReloadFilter___init__(Args &a) {
    // Reload on data files too: locale catalogues and settings live in JSON/YAML.
    py::list extra_extensions;
    extra_extensions.append(".json");
    extra_extensions.append(".yaml");
    extra_extensions.append(".yml");
    py::object base = a.global("super"_n)(a.cell(0), a["self"]);
    base.attr("__init__")("extra_extensions"_a = extra_extensions);
    return py::none();
}

py::object handle_exit_signal(Args &a) {
    builtin_print(a, py::str("\n接收到信号 {}，正在优雅关闭服务器...").format(a["signum"]));
    qm::throw_exception(a.global("SystemExit"_n)(0));
}

py::object run(Args &a) {
    py::object host = a["host"];
    py::object port = a["port"];
    py::object reload = a["reload"];
    py::object workers = a["workers"];
    py::object modules = a["modules"];

    {
        py::object signal_signal = a.global("signal"_n).attr("signal");
        py::object sigint = a.global("signal"_n).attr("SIGINT");
        signal_signal(sigint, a.global("handle_exit_signal"_n));
    }
    {
        py::object signal_signal = a.global("signal"_n).attr("signal");
        py::object sigterm = a.global("signal"_n).attr("SIGTERM");
        signal_signal(sigterm, a.global("handle_exit_signal"_n));
    }

    // The server processes learn the router module only through their inherited environment.
    if (py::bool_(modules)) {
        py::object os = py::module_::import("os");
        os.attr("environ")[py::str("SERVING_MODULES")] = modules;
    }

    py::object url = py::str("http://{}:{}").format(host, port);
    py::object docs_url = url + a.global("settings"_n).attr("FASTAPI_DOCS_URL");
    py::object redoc_url = url + a.global("settings"_n).attr("FASTAPI_REDOC_URL");
    py::object openapi_path = a.global("settings"_n).attr("FASTAPI_OPENAPI_URL");
    py::object openapi_url = url + (py::bool_(openapi_path) ? openapi_path : py::str(""));

    py::object panel_content = a.global("Text"_n)();
    panel_content.attr("append")(py::str("当前版本: v{}").format(a.global("__version__"_n)));
    panel_content.attr("append")(py::str("\n服务地址: {}").format(url));
    panel_content.attr("append")("\n官方文档: https://quillmarsh.readthedocs.io");
    if (py::object(a.global("settings"_n).attr("ENVIRONMENT")).equal(py::str("dev"))) {
        panel_content.attr("append")(py::str("\n\n📖 Swagger 文档: {}").format(docs_url), "style"_a = "yellow");
        panel_content.attr("append")(py::str("\n📚 Redoc   文档: {}").format(redoc_url), "style"_a = "blue");
        panel_content.attr("append")(py::str("\n📡 OpenAPI JSON: {}").format(openapi_url), "style"_a = "green");
    }
    {
        py::object console_print = a.global("console"_n).attr("print");
        py::object panel = a.global("Panel"_n)(panel_content, "title"_a = "kzt 服务信息", "border_style"_a = "purple",
                                             "padding"_a = py::make_tuple(1, 2));
        console_print(panel);
    }

    // `reload` carries the no-reload flag, so the server gets its negation.
    py::object granian_cls = a.global("granian"_n).attr("Granian");
    py::bool_ serve_with_reload(!static_cast<bool>(py::bool_(reload)));
    py::object reload_filter = a.global("CustomReloadFilter"_n);
    py::object server = granian_cls("target"_a = "quillmarsh.main:app", "interface"_a = "asgi", "address"_a = host,
                                    "port"_a = port, "reload"_a = serve_with_reload,
                                    "reload_filter"_a = reload_filter, "workers"_a = workers);

    // try / except KeyboardInterrupt / except Exception / finally: the closing line is printed whatever
    // happens, and anything not handled (the exit request of the signal handler) keeps propagating.
    // A server that failed requests exit status 1 once the closing line is out, so the command does not
    // report the failure as success.
    const py::str closing("服务器已关闭");
    try {
        try {
            server.attr("serve")();
        } catch (...) {
            Caught e;
            if (e.matches(a.global("KeyboardInterrupt"_n))) {
                builtin_print(a, py::str("\n接收到中断信号，正在关闭服务器..."));
            } else if (e.matches(a.global("Exception"_n))) {
                builtin_print(a, py::str("\n服务器发生错误: {}").format(e.value()));
                // Raised while the server's error is handled, so it carries that error as its context.
                throw_exception(a.global("SystemExit"_n)(1));
            } else {
                e.reraise();
            }
        }
    } catch (...) {
        Caught e;  // finally
        builtin_print(a, closing);
        e.reraise();
    }
    builtin_print(a, closing);
    return py::none();
}

py::object Run___call__(Args &a) {
    py::object self = a["self"];
    py::object run_fn = a.global("run"_n);
    py::object host = self.attr("host");
    py::object port = self.attr("port");
    py::object no_reload = self.attr("no_reload");
    py::object workers = self.attr("workers");
    py::object modules = self.attr("modules");
    run_fn("host"_a = host, "port"_a = port, "reload"_a = no_reload, "workers"_a = workers, "modules"_a = modules);
    return py::none();
}

py::object KztCli___call__(Args &) { return py::none(); }

py::object main(Args &a) {
    py::object output_cls = a.global("cappa"_n).attr("Output");
    py::object error_format = a.global("error_format"_n);
    py::object output_help = a.global("output_help"_n);
    py::object output = output_cls("error_format"_a = py::str("{}\n{}").format(error_format, output_help));

    py::object asyncio_run = a.global("asyncio"_n).attr("run");
    py::object invoke_async = a.global("cappa"_n).attr("invoke_async");
    py::object command_tree = a.global("KztCli"_n);
    py::object version = a.global("__version__"_n);
    asyncio_run(invoke_async(command_tree, "version"_a = version, "output"_a = output));
    return py::none();
}

// `Annotated[type_, cappa.Arg(**arg_keywords)]`, evaluated in the class body left to right.
py::object annotated_arg(ClassBody &b, const char *type_name, const py::dict &arg_keywords) {
    py::object annotated = b("Annotated");
    py::object type_ = b(type_name);
    py::object arg = b("cappa").attr("Arg")(**arg_keywords);
    return annotated[py::make_tuple(type_, arg)];
}

}  // namespace

void exec_quillmarsh_cli(Scope &g) {
    g.import("asyncio");
    g.import("cappa");
    g.from_import("quillmarsh", {"__version__"});
    g.from_import("cappa.output", {"error_format"});
    g.from_import("dataclasses", {"dataclass"});
    g.from_import("typing", {"Annotated", "Literal"});
    g.from_import("watchfiles", {"PythonFilter"});
    g.from_import("rich.text", {"Text"});
    g.from_import("sqlalchemy", {"text"});
    g.from_import("rich.panel", {"Panel"});
    g.from_import("rich.prompt", {"IntPrompt"});
    g.import("granian");
    g.from_import("quillmarsh.utils.console", {"console"});
    g.from_import("quillmarsh.core.conf", {"settings"});
    g.import("signal");
    g.import("sys");

    g.set("output_help", py::str("\n更多信息，尝试 \"[cyan]--help[/]\""));

    g.cls(ClassDef{
        .name = "CustomReloadFilter",
        .bases = py::make_tuple(g("PythonFilter")),
        .doc = "自定义重载过滤器",
        .body =
            [](ClassBody &b) {
                b.def(FunctionDef{.name = "__init__",
                                  .params = {{.name = "self"}},
                                  .body = &CustomReloadFilter___init__,
                                  .closure = py::make_tuple(b.class_cell())});
            },
    });

    g.def(FunctionDef{.name = "handle_exit_signal",
                      .params = {{.name = "signum"}, {.name = "frame"}},
                      .doc = "处理退出信号",
                      .body = &handle_exit_signal});

    {
        py::object host_type = g("str");
        py::object port_type = g("int");
        py::object reload_type = g("bool");
        py::object workers_type = g("int");
        py::object modules_type = g("str") | py::none();
        g.def(FunctionDef{.name = "run",
                          .params = {{.name = "host", .annotation = host_type},
                                     {.name = "port", .annotation = port_type},
                                     {.name = "reload", .annotation = reload_type},
                                     {.name = "workers", .annotation = workers_type},
                                     {.name = "modules", .annotation = modules_type, .default_value = py::none()}},
                          .returns = py::none(),
                          .body = &run});
    }

    {
        py::object command = g("cappa").attr("command")("help"_a = "运行 API 服务", "default_long"_a = true);
        py::object dataclass = g("dataclass");
        g.cls(ClassDef{
            .name = "Run",
            .annotated = true,
            .body =
                [](ClassBody &b) {
                    b.annotate("host", annotated_arg(b, "str",
                                                     py::dict("default"_a = "127.0.0.1",
                                                              "help"_a = "提供服务的主机 IP 地址，对于本地开发，请使用 "
                                                                         "`127.0.0.1`。要启用公共访问，例如在局域网中，"
                                                                         "请使用 `0.0.0.0`")));
                    b.annotate("port",
                               annotated_arg(b, "int", py::dict("default"_a = 8000, "help"_a = "提供服务的主机端口号")));
                    b.annotate("no_reload",
                               annotated_arg(b, "bool",
                                             py::dict("default"_a = false,
                                                      "help"_a = "禁用在（代码）文件更改时自动重新加载服务器")));
                    b.annotate("workers",
                               annotated_arg(b, "int",
                                             py::dict("default"_a = 1,
                                                      "help"_a = "使用多个工作进程，必须与 `--no-reload` 同时使用")));
                    {
                        py::object annotated = b("Annotated");
                        py::object modules_type = b("str") | py::none();
                        py::object arg = b("cappa").attr("Arg")(
                            "short"_a = "-m", "help"_a = "指定要导入的路由模块，如 example.api.router.ROUTERS");
                        b.annotate("modules", py::object(annotated[py::make_tuple(modules_type, arg)]), py::none());
                    }
                    b.def(FunctionDef{.name = "__call__", .params = {{.name = "self"}}, .body = &Run___call__});
                },
            .decorators = {command, dataclass},
        });
    }

    {
        py::object command =
            g("cappa").attr("command")("help"_a = "一个高效的 kzt 命令行界面", "default_long"_a = true);
        py::object dataclass = g("dataclass");
        g.cls(ClassDef{
            .name = "KztCli",
            .annotated = true,
            .body =
                [](ClassBody &b) {
                    b.annotate("sql", annotated_arg(b, "str",
                                                    py::dict("value_name"_a = "PATH", "default"_a = "",
                                                             "show_default"_a = false,
                                                             "help"_a = "在事务中执行 SQL 脚本")));
                    py::object subcommands = b("cappa").attr("Subcommands");
                    py::object run_or_none = b("Run") | py::none();
                    b.annotate("subcmd", py::object(subcommands[run_or_none]), py::none());
                    b.def(FunctionDef{
                        .name = "__call__", .params = {{.name = "self"}}, .body = &KztCli___call__, .is_async = true});
                },
            .decorators = {command, dataclass},
        });
    }

    g.def(FunctionDef{.name = "main", .returns = py::none(), .body = &main});
}

}  // namespace qm::modules
