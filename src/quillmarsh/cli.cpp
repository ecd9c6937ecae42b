// quillmarsh.cli: the command line that prints the service panel and serves the application with granian.
#include "runtime/expressions.h"
#include "runtime/runtime.h"

namespace qm::modules {

using namespace pybind11::literals;

namespace {

// Takes only self and forwards the extra extensions to PythonFilter through zero-argument super(),
// which needs the class cell passed as the closure at 848.
py::object CustomReloadFilter___init__(Args &a) {
    // Reload on data files too: locale catalogues and settings live in JSON/YAML.
    call_super(a, "__init__"_n, kw<"extra_extensions">(list_of(".json"_n, ".yaml"_n, ".yml"_n)));
    return py::none();
}

// SystemExit(0) is not an Exception subclass. When it is raised inside serve(), run's inner
// handler re-raises it, and the outer handler prints the closing line before passing it on.
py::object handle_exit_signal(Args &a) {
    enum { signum, frame };
    print_text(a, "\n接收到信号 "_n, a[signum], "，正在优雅关闭服务器..."_n);
    return raise(call(a.global("SystemExit"_n), 0_i));
}

// The SIGINT and SIGTERM handlers go in first, so a signal arriving while the panel is printed or
// the server starts already ends in SystemExit(0).
py::object run(Args &a) {
    enum { host, port, reload, workers, modules };
    {
        py::object signal_signal = attr(a.global("signal"_n), "signal"_n);
        py::object sigint = attr(a.global("signal"_n), "SIGINT"_n);
        call(signal_signal, sigint, a.global("handle_exit_signal"_n));
    }
    {
        py::object signal_signal = attr(a.global("signal"_n), "signal"_n);
        py::object sigterm = attr(a.global("signal"_n), "SIGTERM"_n);
        call(signal_signal, sigterm, a.global("handle_exit_signal"_n));
    }

    // The server processes learn the router module only through their inherited environment.
    if (truthy(a[modules])) {
        // Set before Granian is built, so server processes started afterwards inherit it; the task
        // router reads it when it is imported.
        py::object os = import_name(a, "os"_n);
        set_item(attr(os, "environ"_n), "SERVING_MODULES"_n, a[modules]);
    }

    py::object url = fstring("http://"_n, a[host], ":"_n, a[port]);
    py::object docs_url = add(url, attr(a.global("settings"_n), "FASTAPI_DOCS_URL"_n));
    py::object redoc_url = add(url, attr(a.global("settings"_n), "FASTAPI_REDOC_URL"_n));
    py::object openapi_path = attr(a.global("settings"_n), "FASTAPI_OPENAPI_URL"_n);
    // A falsy OpenAPI path leaves the bare server address.
    py::object openapi_url = add(url, truthy(openapi_path) ? openapi_path : object(""_n));

    py::object panel_content = call(a.global("Text"_n));
    call_method(panel_content, "append"_n, fstring("当前版本: v"_n, a.global("__version__"_n)));
    call_method(panel_content, "append"_n, fstring("\n服务地址: "_n, url));
    call_method(panel_content, "append"_n, "\n官方文档: https://quillmarsh.readthedocs.io"_n);
    // The three documentation links are shown only when ENVIRONMENT equals "dev"; the version,
    // address and manual lines are always shown.
    if (equals(attr(a.global("settings"_n), "ENVIRONMENT"_n), "dev"_n)) {
        call_method(panel_content, "append"_n, fstring("\n\n📖 Swagger 文档: "_n, docs_url), kw<"style">("yellow"_n));
        call_method(panel_content, "append"_n, fstring("\n📚 Redoc   文档: "_n, redoc_url), kw<"style">("blue"_n));
        call_method(panel_content, "append"_n, fstring("\n📡 OpenAPI JSON: "_n, openapi_url), kw<"style">("green"_n));
    }
    {
        py::object console_print = attr(a.global("console"_n), "print"_n);
        py::object panel = call(a.global("Panel"_n), panel_content, kw<"title">("kzt 服务信息"_n),
                                kw<"border_style">("purple"_n), kw<"padding">(tuple_of(1_i, 2_i)));
        call(console_print, panel);
    }

    // `reload` carries the no-reload flag, so the server gets its negation.
    py::object granian_cls = attr(a.global("granian"_n), "Granian"_n);
    // The default no_reload=False gives reload=True; --no-reload turns reloading off.
    py::bool_ serve_with_reload(!truthy(a[reload]));
    py::object reload_filter = a.global("CustomReloadFilter"_n);
    // The app is given as the import string "quillmarsh.main:app", so Granian loads it itself
    // rather than receiving an object from this process.
    py::object server = call(granian_cls, kw<"target">("quillmarsh.main:app"_n), kw<"interface">("asgi"_n),
                             kw<"address">(a[host]), kw<"port">(a[port]), kw<"reload">(serve_with_reload),
                             kw<"reload_filter">(reload_filter), kw<"workers">(a[workers]));

    // try / except KeyboardInterrupt / except Exception / finally: the closing line is printed whatever
    // happens, and anything not handled (the exit request of the signal handler) keeps propagating.
    // A server that failed requests exit status 1 once the closing line is out, so the command does not
    // report the failure as success.
    try {
        // Inner block: the except clauses.
        try {
            call_method(server, "serve"_n);
        } catch (...) {
            Caught e;
            if (e.matches(a.global("KeyboardInterrupt"_n))) {
                print_text(a, "\n接收到中断信号，正在关闭服务器..."_n);
            } else if (e.matches(a.global("Exception"_n))) {
                print_text(a, "\n服务器发生错误: "_n, e.value());
                // Raised while the server's error is handled, so it carries that error as its context.
                throw_exception(call(a.global("SystemExit"_n), 1_i));
            } else {
                e.reraise();
            }
        }
    } catch (...) {
        // Every exception that leaves the inner block, including the SystemExit(1) raised there,
        // passes here, so the closing line is printed exactly once on that path too.
        Caught e;  // finally
        print_text(a, "服务器已关闭"_n);
        e.reraise();
    }
    // Reached only when serve() returned or a KeyboardInterrupt was handled.
    print_text(a, "服务器已关闭"_n);
    return py::none();
}

// Maps the dataclass fields onto run's keywords: no_reload goes in as `reload`, and run negates
// it.
py::object Run___call__(Args &a) {
    enum { self };
    py::object run_fn = a.global("run"_n);
    py::object host = attr(a[self], "host"_n);
    py::object port = attr(a[self], "port"_n);
    py::object no_reload = attr(a[self], "no_reload"_n);
    py::object workers = attr(a[self], "workers"_n);
    py::object modules = attr(a[self], "modules"_n);
    call(run_fn, kw<"host">(host), kw<"port">(port), kw<"reload">(no_reload), kw<"workers">(workers),
         kw<"modules">(modules));
    return py::none();
}

// The top command does nothing itself; the work is done in the Run subcommand's __call__.
py::object KztCli___call__(Args &) { return py::none(); }

// cappa shows the error text, then a newline, then the --help hint. invoke_async gets a version
// for the version flag, and asyncio.run blocks until the chosen command has finished.
py::object main(Args &a) {
    py::object output_cls = attr(a.global("cappa"_n), "Output"_n);
    py::object error_format = a.global("error_format"_n);
    py::object output_help = a.global("output_help"_n);
    py::object output = call(output_cls, kw<"error_format">(fstring(error_format, "\n"_n, output_help)));

    py::object asyncio_run = attr(a.global("asyncio"_n), "run"_n);
    py::object invoke_async = attr(a.global("cappa"_n), "invoke_async"_n);
    py::object command_tree = a.global("KztCli"_n);
    py::object version = a.global("__version__"_n);
    call(asyncio_run, call(invoke_async, command_tree, kw<"version">(version), kw<"output">(output)));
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

// The statements run in order, and each import binds its name in the module namespace. The
// functions below read these names when they are called, not when they are defined.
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

    // Rich markup: "[cyan]...[/]" colours the "--help" hint shown under the errors.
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
        // `str | None`, the same annotation the Run.modules field carries.
        py::object modules_type = g("str") | py::none();
        // Only `modules` has a default; the CLI always passes all five.
        g.def(FunctionDef{.name = "run",
                          .params = {{.name = "host", .annotation = host_type},
                                     {.name = "port", .annotation = port_type},
                                     {.name = "reload", .annotation = reload_type},
                                     {.name = "workers", .annotation = workers_type},
                                     {.name = "modules", .annotation = modules_type, .default_value = py::none()}},
                          .returns = py::none(),
                          .body = &run});
    }

    // dataclass turns the annotated fields into constructor parameters with the Arg defaults, and
    // cappa.command makes the class a command whose __call__ runs it.
    g.cls(ClassDef{
        .decorators = {g("cappa").attr("command")("help"_a = "运行 API 服务", "default_long"_a = true),
                       g("dataclass")},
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
                // The help text says several workers need --no-reload; the code itself does not
                // enforce this.
                b.annotate("workers",
                           annotated_arg(b, "int",
                                         py::dict("default"_a = 1,
                                                  "help"_a = "使用多个工作进程，必须与 `--no-reload` 同时使用")));
                {
                    py::object annotated = b("Annotated");
                    py::object modules_type = b("str") | py::none();
                    py::object arg = b("cappa").attr("Arg")(
                        "short"_a = "-m", "help"_a = "指定要导入的路由模块，如 example.api.router.ROUTERS");
                    // The third argument, None, is the field's default, so leaving out -m makes
                    // the router fall back to its default modules.
                    b.annotate("modules", py::object(annotated[py::make_tuple(modules_type, arg)]), py::none());
                }
                b.def(FunctionDef{.name = "__call__", .params = {{.name = "self"}}, .body = &Run___call__});
            },
    });

    g.cls(ClassDef{
        .decorators = {g("cappa").attr("command")("help"_a = "一个高效的 kzt 命令行界面", "default_long"_a = true),
                       g("dataclass")},
        .name = "KztCli",
        .annotated = true,
        .body =
            [](ClassBody &b) {
                // Defaults to "" with the default hidden from help. Nothing in this file reads the
                // field.
                b.annotate("sql", annotated_arg(b, "str",
                                                py::dict("value_name"_a = "PATH", "default"_a = "",
                                                         "show_default"_a = false,
                                                         "help"_a = "在事务中执行 SQL 脚本")));
                py::object subcommands = b("cappa").attr("Subcommands");
                py::object run_or_none = b("Run") | py::none();
                // `Run | None` with a default of None makes the subcommand optional; without it,
                // KztCli.__call__ runs and does nothing.
                b.annotate("subcmd", py::object(subcommands[run_or_none]), py::none());
                b.def(FunctionDef{
                    .name = "__call__", .params = {{.name = "self"}}, .body = &KztCli___call__, .is_async = true});
            },
    });

    // The entry point, taking no arguments.
    g.def(FunctionDef{.name = "main", .returns = py::none(), .body = &main});
}

}  // namespace qm::modules
