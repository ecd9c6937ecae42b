"""The command line (quillmarsh.cli, quillmarsh.utils.console) and the second launcher (quillmarsh.run)."""

import asyncio
import contextlib
import dataclasses
import importlib.metadata
import inspect
import json
import os
import re
import signal
import socket
import subprocess
import sys
import sysconfig
import textwrap
import time
import types
import typing
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest import REQUIRED_SETTINGS, free_port, run_python, settings_env

DOCS_SITE_LINE = "\n官方文档: https://quillmarsh.readthedocs.io"
CLOSING = "服务器已关闭\n"
STARTUP_TIMEOUT = 60
SHUTDOWN_TIMEOUT = 30
SUBPROCESS_TIMEOUT = 60


# ---------------------------------------------------------------- helpers


def cli_env(**extra):
    """The process environment without anything that could steer settings or routers, plus the required names."""
    env = {k: v for k, v in settings_env().items() if not k.startswith("PYTEST_")}
    env["PYTHONUNBUFFERED"] = "1"
    env["COLUMNS"] = "200"
    env.update(extra)
    return env


def run_code(code, *, cwd, env=None, timeout=SUBPROCESS_TIMEOUT):
    return run_python(code, cwd=cwd, env=env if env is not None else cli_env(), timeout=timeout, check=False)


def script_path():
    path = Path(sysconfig.get_path("scripts")) / ("quillmarsh.exe" if os.name == "nt" else "quillmarsh")
    assert path.exists(), f"console script not installed at {path}"
    return path


def run_script(*args, cwd, env=None, timeout=SUBPROCESS_TIMEOUT):
    return run_command([str(script_path()), *args], cwd=cwd, env=env, timeout=timeout)


def run_command(cmd, *, cwd, env=None, timeout=SUBPROCESS_TIMEOUT):
    return subprocess.run(
        cmd,
        cwd=cwd,
        env=env if env is not None else cli_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def port_in_use(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # As servers do: a port left in TIME_WAIT by an earlier run is free to them.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
        return False


def http_get(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Server:
    """A server process in its own process group, its output going to files (no pipe can fill up)."""

    def __init__(self, cmd, *, cwd, env, logdir):
        self.out_path = logdir / "server.out"
        self.err_path = logdir / "server.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=err, start_new_session=True)

    @property
    def returncode(self):
        return self.proc.returncode

    def output(self):
        return (self.out_path.read_text(encoding="utf-8", errors="replace"),
                self.err_path.read_text(encoding="utf-8", errors="replace"))  # fmt: skip

    def fail_if_exited(self):
        if self.proc.poll() is not None:
            out, err = self.output()
            pytest.fail(f"server exited early with {self.proc.returncode}\nstdout:\n{out}\nstderr:\n{err}")

    def wait_for_http(self, url, deadline_s=STARTUP_TIMEOUT):
        """Poll until the server answers (any status)."""
        deadline = time.monotonic() + deadline_s
        last_error = None
        while time.monotonic() < deadline:
            self.fail_if_exited()
            try:
                return http_get(url, timeout=2)
            except (urllib.error.URLError, ConnectionError, TimeoutError, OSError) as e:
                last_error = e
                time.sleep(0.2)
        pytest.fail(f"no answer from {url} within {deadline_s}s: {last_error}")

    def wait_for_output(self, text, deadline_s=STARTUP_TIMEOUT):
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            if any(text in part for part in self.output()):
                return
            self.fail_if_exited()
            time.sleep(0.1)
        pytest.fail(f"{text!r} not printed within {deadline_s}s: {self.output()}")

    def wait_for_workers(self, count):
        # Workers start in any order (worker-2 may be up before worker-1); wait for each.
        for n in range(1, count + 1):
            self.wait_for_output(f"Started worker-{n}")

    def stop(self, signum, *, group=False):
        # group: as a terminal's Ctrl+C does, to every process of the group (granian's workers included).
        if group:
            os.killpg(self.proc.pid, signum)
        else:
            self.proc.send_signal(signum)
        try:
            self.proc.wait(timeout=SHUTDOWN_TIMEOUT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"server did not stop within {SHUTDOWN_TIMEOUT}s after signal {signum}: {self.output()}")
        return self.output()

    def kill_group(self):
        # Workers or a reloader child may outlive the leader; none may keep a port after the test.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.proc.wait(timeout=SHUTDOWN_TIMEOUT)


@contextlib.contextmanager
def server_process(cmd, *, cwd, env, logdir):
    server = Server(cmd, cwd=cwd, env=env, logdir=logdir)
    try:
        yield server
    finally:
        server.kill_group()


# ---------------------------------------------------------------- in-process fixtures


@pytest.fixture(scope="module")
def cli():
    with pytest.MonkeyPatch.context() as mp:
        for name, value in REQUIRED_SETTINGS.items():
            mp.setenv(name, value)
        import quillmarsh.cli

        yield quillmarsh.cli


@pytest.fixture(autouse=True)
def keep_signal_handlers():
    # run() installs its own SIGINT/SIGTERM handlers; the test process must get its own back.
    saved = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    yield
    for s, handler in saved.items():
        signal.signal(s, handler)


class FakeServer:
    def __init__(self, serve=None):
        self.calls = []
        self.serve_calls = 0
        self._serve = serve

    def Granian(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return self

    def serve(self, *args, **kwargs):
        assert args == () and kwargs == {}
        self.serve_calls += 1
        if self._serve is not None:
            return self._serve()
        return "ignored"


class FakeConsole:
    def __init__(self):
        self.printed = []
        self.env_at_print = None

    def print(self, *args, **kwargs):
        self.env_at_print = os.environ.get("SERVING_MODULES")
        self.printed.append((args, kwargs))


@pytest.fixture
def harness(cli, monkeypatch):
    """`run` with a fake server, a recording console and dev settings with the default URLs."""
    monkeypatch.delenv("SERVING_MODULES", raising=False)
    server = FakeServer()
    console = FakeConsole()
    monkeypatch.setattr(cli, "granian", server)
    monkeypatch.setattr(cli, "console", console)

    def use_settings(**update):
        base = {
            "ENVIRONMENT": "dev",
            "FASTAPI_DOCS_URL": "/docs",
            "FASTAPI_REDOC_URL": "/redoc",
            "FASTAPI_OPENAPI_URL": "/openapi",
        }
        base.update(update)
        monkeypatch.setattr(cli, "settings", cli.settings.model_copy(update=base))

    use_settings()
    return types.SimpleNamespace(cli=cli, server=server, console=console, use_settings=use_settings)


def panel_text(console):
    (args, kwargs), = console.printed
    (panel,) = args
    assert kwargs == {}
    return panel, panel.renderable


# ---------------------------------------------------------------- module contents


def test_cli_module_binds_its_names_in_statement_order(cli):
    import cappa
    import cappa.output
    import granian
    import rich
    import rich.prompt
    import sqlalchemy
    import watchfiles

    import quillmarsh
    import quillmarsh.core.conf
    import quillmarsh.utils.console

    names = [n for n in vars(cli) if not (n.startswith("__") and n.endswith("__")) or n == "__version__"]
    assert names == [
        "asyncio", "cappa", "__version__", "error_format", "dataclass", "Annotated", "Literal", "PythonFilter",
        "Text", "text", "Panel", "IntPrompt", "granian", "console", "settings", "signal", "sys", "output_help",
        "CustomReloadFilter", "handle_exit_signal", "run", "Run", "KztCli", "main",
    ]  # fmt: skip
    assert cli.__doc__ is None
    assert cli.asyncio is asyncio and cli.cappa is cappa and cli.granian is granian
    assert cli.signal is signal and cli.sys is sys
    assert cli.__version__ == quillmarsh.__version__ == "1.8.1"
    assert cli.error_format is cappa.output.error_format
    assert cli.dataclass is dataclasses.dataclass
    assert cli.Annotated is typing.Annotated and cli.Literal is typing.Literal
    assert cli.PythonFilter is watchfiles.PythonFilter
    assert cli.text is sqlalchemy.text and cli.IntPrompt is rich.prompt.IntPrompt
    assert cli.settings is quillmarsh.core.conf.settings
    assert cli.console is quillmarsh.utils.console.console is rich.get_console()
    assert cli.output_help == '\n更多信息，尝试 "[cyan]--help[/]"'
    assert list(vars(quillmarsh.utils.console))[-2:] == ["get_console", "console"]
    assert quillmarsh.utils.console.get_console is rich.get_console
    assert quillmarsh.utils.console.__doc__ is None


@pytest.mark.parametrize("hidden", ["sqlalchemy", "rich.prompt", "granian", "watchfiles"])
def test_import_fails_without_an_imported_library_and_is_not_kept(hidden, tmp_path):
    proc = run_code(
        f"""
        import sys
        sys.modules[{hidden!r}] = None
        try:
            import quillmarsh.cli
        except ImportError as e:
            print("ImportError", e.name)
        print("kept" if "quillmarsh.cli" in sys.modules else "not kept")
        """,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == [f"ImportError {hidden}", "not kept"]


def test_importing_the_cli_validates_settings_but_loads_no_application(tmp_path):
    proc = run_code(
        """
        import logging, sys
        import quillmarsh.cli
        print(sorted(m for m in ("quillmarsh.core.conf", "quillmarsh.utils.console", "quillmarsh.main",
                                 "quillmarsh.core.registrar", "quillmarsh.run") if m in sys.modules))
        print(logging.getLogger().level == logging.INFO)
        """,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["['quillmarsh.core.conf', 'quillmarsh.utils.console']", "True"]


# ---------------------------------------------------------------- CustomReloadFilter


def test_reload_filter_class_shape(cli):
    import watchfiles

    cls = cli.CustomReloadFilter
    assert cls.__bases__ == (watchfiles.PythonFilter,)
    assert type(cls) is type(watchfiles.PythonFilter)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("quillmarsh.cli", "CustomReloadFilter", "自定义重载过滤器")
    own = {n for n in vars(cls) if n not in {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}}
    assert own - {"__firstlineno__", "__static_attributes__"} == {"__init__"}
    assert str(inspect.signature(cls.__init__)) == "(self)"
    assert cls.__init__.__qualname__ == "CustomReloadFilter.__init__"


@pytest.mark.parametrize(
    ("path", "watched"),
    [("app/x.py", True), ("locale/zh-CN.json", True), ("locale/en.yaml", True), ("conf.yml", True),
     ("notes.txt", False), ("data.toml", False)],
)  # fmt: skip
def test_reload_filter_watches_python_and_data_files(cli, path, watched, tmp_path):
    from watchfiles import Change

    flt = cli.CustomReloadFilter()
    assert flt(Change.modified, str(tmp_path / path)) is watched


def test_reload_filter_super_call_works_for_subclasses_and_granian_style_tweaks(cli):
    # granian extends the class attributes and instantiates the class with no arguments.
    sub = type("Sub", (cli.CustomReloadFilter,), {})
    sub.ignore_dirs = (*sub.ignore_dirs, "node_modules")
    flt = sub()
    assert {".py", ".json", ".yaml", ".yml"} <= set(flt.extensions)
    with pytest.raises(TypeError):
        cli.CustomReloadFilter(["x"])


# ---------------------------------------------------------------- handle_exit_signal


@pytest.mark.parametrize("signum", [15, 2])
def test_handle_exit_signal_prints_and_requests_exit_zero(cli, capsys, signum):
    with pytest.raises(SystemExit) as exc:
        cli.handle_exit_signal(signum, None)
    assert exc.value.code == 0 and exc.value.args == (0,)
    assert capsys.readouterr().out == f"\n接收到信号 {signum}，正在优雅关闭服务器...\n"


class Formatted:
    def __format__(self, spec):
        return f"formatted[{spec}]"


class Text(str):
    def __str__(self):
        return "str() is not used"


@pytest.mark.parametrize(
    "signum", [signal.SIGTERM, -3, "字", Text("text"), Formatted()], ids=["enum", "negative", "wide", "str", "format"]
)
def test_handle_exit_signal_formats_signum_as_an_f_string_does(cli, capsys, signum):
    with pytest.raises(SystemExit):
        cli.handle_exit_signal(signum, None)
    assert capsys.readouterr().out == f"\n接收到信号 {signum}，正在优雅关闭服务器...\n"


def test_function_signatures_and_annotations(cli):
    assert str(inspect.signature(cli.handle_exit_signal)) == "(signum, frame)"
    assert cli.handle_exit_signal.__doc__ == "处理退出信号"
    assert cli.handle_exit_signal.__annotations__ == {}

    sig = inspect.signature(cli.run)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        ("host", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("port", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("reload", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("workers", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("modules", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
    ]
    assert cli.run.__annotations__ == {
        "host": str, "port": int, "reload": bool, "workers": int, "modules": str | None, "return": None,
    }  # fmt: skip
    assert cli.run.__doc__ is None and cli.main.__doc__ is None
    assert str(inspect.signature(cli.main)) == "() -> None"
    assert cli.main.__annotations__ == {"return": None}
    for fn in (cli.handle_exit_signal, cli.run, cli.main):
        assert fn.__module__ == "quillmarsh.cli" and fn.__qualname__ == fn.__name__
        assert not inspect.iscoroutinefunction(fn)


# ---------------------------------------------------------------- run


@pytest.mark.parametrize(
    ("host", "port", "reload", "workers"),
    [("127.0.0.1", 8000, False, 1), ("0.0.0.0", 9000, True, 1), ("127.0.0.1", 8000, False, 4), ("::1", 1, True, 4)],
)
def test_run_builds_the_server_with_seven_keywords(harness, capsys, host, port, reload, workers):
    cli, server = harness.cli, harness.server
    assert cli.run(host, port, reload, workers) is None
    assert server.calls == [
        (
            (),
            [
                ("target", "quillmarsh.main:app"),
                ("interface", "asgi"),
                ("address", host),
                ("port", port),
                ("reload", not reload),
                ("reload_filter", cli.CustomReloadFilter),
                ("workers", workers),
            ],
        )
    ]
    assert server.serve_calls == 1
    assert capsys.readouterr().out == CLOSING
    assert signal.getsignal(signal.SIGINT) is cli.handle_exit_signal
    assert signal.getsignal(signal.SIGTERM) is cli.handle_exit_signal


def test_run_reload_takes_truthiness_and_passes_a_bool(harness):
    harness.cli.run("127.0.0.1", 8000, 0, 1)
    harness.cli.run("127.0.0.1", 8000, "yes", 1)
    assert [dict(kw)["reload"] for _, kw in harness.server.calls] == [True, False]


@pytest.mark.parametrize("preset", [None, "keep.this.ROUTERS"])
@pytest.mark.parametrize("modules", [None, ""])
def test_run_leaves_serving_modules_alone_without_modules(harness, monkeypatch, preset, modules):
    if preset is not None:
        monkeypatch.setenv("SERVING_MODULES", preset)
    harness.cli.run("127.0.0.1", 8000, False, 1, modules)
    assert os.environ.get("SERVING_MODULES") == preset


@pytest.mark.parametrize("preset", [None, "old.module.ROUTERS"])
def test_run_writes_serving_modules_before_the_panel(harness, monkeypatch, preset):
    if preset is not None:
        monkeypatch.setenv("SERVING_MODULES", preset)
    harness.cli.run("127.0.0.1", 8000, False, 1, modules="example.api.router.ROUTERS")
    assert harness.console.env_at_print == "example.api.router.ROUTERS"
    assert os.environ["SERVING_MODULES"] == "example.api.router.ROUTERS"


def test_run_passes_modules_by_keyword(harness):
    harness.cli.run(host="127.0.0.1", port=8000, reload=True, workers=1, modules="a.b.C")
    assert os.environ["SERVING_MODULES"] == "a.b.C"


BASE_LINES = "当前版本: v1.8.1\n服务地址: {url}" + DOCS_SITE_LINE


@pytest.mark.parametrize(
    ("host", "port", "url"),
    [("127.0.0.1", 8000, "http://127.0.0.1:8000"), ("0.0.0.0", 9000, "http://0.0.0.0:9000"), ("::1", 8000, "http://::1:8000")],
)
def test_dev_panel_texts_and_styles(harness, host, port, url):
    harness.cli.run(host, port, False, 1)
    panel, content = panel_text(harness.console)
    from rich.panel import Panel
    from rich.text import Text

    assert type(panel) is Panel and type(content) is Text
    assert (panel.title, panel.border_style, panel.padding) == ("kzt 服务信息", "purple", (1, 2))
    base = BASE_LINES.format(url=url)
    styled = [
        (f"\n\n📖 Swagger 文档: {url}/docs", "yellow"),
        (f"\n📚 Redoc   文档: {url}/redoc", "blue"),
        (f"\n📡 OpenAPI JSON: {url}/openapi", "green"),
    ]
    assert content.plain == base + "".join(t for t, _ in styled)
    assert content.style == ""
    assert [(content.plain[s.start : s.end], s.style) for s in content.spans] == styled


@pytest.mark.parametrize("openapi", [None, ""])
def test_dev_panel_without_openapi_url_shows_the_bare_address(harness, openapi):
    harness.use_settings(FASTAPI_OPENAPI_URL=openapi)
    harness.cli.run("127.0.0.1", 8000, False, 1)
    _, content = panel_text(harness.console)
    assert content.plain.endswith("\n📡 OpenAPI JSON: http://127.0.0.1:8000")


def test_panel_follows_the_documentation_urls_of_settings(harness):
    harness.use_settings(FASTAPI_DOCS_URL="/d", FASTAPI_REDOC_URL="/r", FASTAPI_OPENAPI_URL="/o.json")
    harness.cli.run("h", 1, False, 1)
    _, content = panel_text(harness.console)
    assert content.plain.endswith(
        "\n\n📖 Swagger 文档: http://h:1/d\n📚 Redoc   文档: http://h:1/r\n📡 OpenAPI JSON: http://h:1/o.json"
    )


@pytest.mark.parametrize("environment", ["prod", "staging", "Dev"])
def test_non_dev_panel_has_only_version_address_and_docs_site(harness, environment):
    harness.use_settings(ENVIRONMENT=environment, FASTAPI_OPENAPI_URL=None)
    harness.cli.run("127.0.0.1", 8000, False, 1)
    _, content = panel_text(harness.console)
    assert content.plain == BASE_LINES.format(url="http://127.0.0.1:8000")
    assert content.spans == []


def test_panel_renders_through_a_real_console(harness, monkeypatch):
    from rich.console import Console

    console = Console(record=True, width=120, file=open(os.devnull, "w", encoding="utf-8"))
    monkeypatch.setattr(harness.cli, "console", console)
    harness.cli.run("127.0.0.1", 8000, False, 1)
    console.file.close()
    rendered = console.export_text()
    for piece in ("kzt 服务信息", "当前版本: v1.8.1", "服务地址: http://127.0.0.1:8000", "Swagger 文档: http://127.0.0.1:8000/docs"):
        assert piece in rendered


def test_run_reads_module_variables_when_called(harness, monkeypatch):
    # The handler installed is whatever the module holds at call time.
    marker = lambda signum, frame: None  # noqa: E731
    monkeypatch.setattr(harness.cli, "handle_exit_signal", marker)
    monkeypatch.setattr(harness.cli, "__version__", "9.9.9")
    harness.cli.run("127.0.0.1", 8000, False, 1)
    assert signal.getsignal(signal.SIGINT) is marker and signal.getsignal(signal.SIGTERM) is marker
    _, content = panel_text(harness.console)
    assert content.plain.startswith("当前版本: v9.9.9\n")


def _raise(exc):
    def serve():
        raise exc

    return serve


@pytest.mark.parametrize(
    ("serve", "expected"),
    [
        (_raise(KeyboardInterrupt()), "\n接收到中断信号，正在关闭服务器...\n"),
    ],
)
def test_serve_errors_are_reported_and_run_returns(harness, monkeypatch, capsys, serve, expected):
    monkeypatch.setattr(harness.cli, "granian", FakeServer(serve))
    assert harness.cli.run("127.0.0.1", 8000, False, 1) is None
    assert capsys.readouterr().out == expected + CLOSING


class ServerFailure(Exception):
    pass


@pytest.mark.parametrize(
    ("error", "expected"),
    [
        (RuntimeError("boom"), "\n服务器发生错误: boom\n"),
        (OSError(98, "Address already in use"), "\n服务器发生错误: [Errno 98] Address already in use\n"),
        (ServerFailure(), "\n服务器发生错误: \n"),
    ],
)
def test_serve_failure_is_reported_then_requests_exit_status_1(harness, monkeypatch, capsys, error, expected):
    monkeypatch.setattr(harness.cli, "granian", FakeServer(_raise(error)))
    with pytest.raises(SystemExit) as exc:
        harness.cli.run("127.0.0.1", 8000, False, 1)
    assert exc.value.args == (1,) and exc.value.__context__ is error
    assert capsys.readouterr().out == expected + CLOSING


def test_exit_request_while_serving_passes_through_after_the_closing_line(harness, monkeypatch, capsys):
    def serve():
        # A real SIGTERM: the handler that run() installed turns it into SystemExit(0) here.
        os.kill(os.getpid(), signal.SIGTERM)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.01)
        raise AssertionError("signal handler did not run")

    monkeypatch.setattr(harness.cli, "granian", FakeServer(serve))
    with pytest.raises(SystemExit) as exc:
        harness.cli.run("127.0.0.1", 8000, False, 1)
    assert exc.value.code == 0
    assert capsys.readouterr().out == "\n接收到信号 15，正在优雅关闭服务器...\n" + CLOSING


def test_other_base_exceptions_pass_through_after_the_closing_line(harness, monkeypatch, capsys):
    class Stop(BaseException):
        pass

    monkeypatch.setattr(harness.cli, "granian", FakeServer(_raise(Stop())))
    with pytest.raises(Stop):
        harness.cli.run("127.0.0.1", 8000, False, 1)
    assert capsys.readouterr().out == CLOSING


class RejectingServer:
    def Granian(self, **kwargs):
        raise ValueError("bad options")


@pytest.mark.parametrize(
    ("settings_update", "granian", "error", "panel_printed"),
    [
        ({}, RejectingServer(), ValueError, True),
        ({"FASTAPI_DOCS_URL": None}, None, TypeError, False),  # cannot be added to the address
        ({"FASTAPI_REDOC_URL": 5}, None, TypeError, False),
    ],
)
def test_failures_before_serving_propagate_without_closing_line(
    harness, monkeypatch, capsys, settings_update, granian, error, panel_printed
):
    harness.use_settings(**settings_update)
    if granian is not None:
        monkeypatch.setattr(harness.cli, "granian", granian)
    with pytest.raises(error):
        harness.cli.run("127.0.0.1", 8000, False, 1)
    assert bool(harness.console.printed) is panel_printed
    assert harness.server.serve_calls == 0
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- command classes


def _arg_of(annotation):
    assert typing.get_origin(annotation) is typing.Annotated
    base, arg = typing.get_args(annotation)
    return base, arg


def test_run_command_class(cli):
    import cappa

    Run = cli.Run
    assert (Run.__module__, Run.__qualname__, Run.__bases__) == ("quillmarsh.cli", "Run", (object,))
    assert type(Run) is type and dataclasses.is_dataclass(Run)
    fields = dataclasses.fields(Run)
    assert [f.name for f in fields] == ["host", "port", "no_reload", "workers", "modules"]
    assert [f.default for f in fields] == [dataclasses.MISSING] * 4 + [None]
    assert list(Run.__annotations__) == [f.name for f in fields]
    expected = {
        "host": (str, cappa.Arg(
            default="127.0.0.1",
            help="提供服务的主机 IP 地址，对于本地开发，请使用 `127.0.0.1`。要启用公共访问，例如在局域网中，请使用 `0.0.0.0`",
        )),
        "port": (int, cappa.Arg(default=8000, help="提供服务的主机端口号")),
        "no_reload": (bool, cappa.Arg(default=False, help="禁用在（代码）文件更改时自动重新加载服务器")),
        "workers": (int, cappa.Arg(default=1, help="使用多个工作进程，必须与 `--no-reload` 同时使用")),
        "modules": (str | None, cappa.Arg(short="-m", help="指定要导入的路由模块，如 example.api.router.ROUTERS")),
    }  # fmt: skip
    for name, (base, arg) in expected.items():
        assert _arg_of(Run.__annotations__[name]) == (base, arg), name
    assert str(inspect.signature(Run.__init__)).startswith("(self, host: ")
    assert list(inspect.signature(Run).parameters) == ["host", "port", "no_reload", "workers", "modules"]
    assert "modules" not in vars(Run) or Run.modules is None
    assert str(inspect.signature(Run.__call__)) == "(self)"
    assert Run.__call__.__qualname__ == "Run.__call__" and not inspect.iscoroutinefunction(Run.__call__)


def test_kztcli_command_class(cli):
    import cappa

    K = cli.KztCli
    assert (K.__module__, K.__qualname__, K.__bases__) == ("quillmarsh.cli", "KztCli", (object,))
    fields = dataclasses.fields(K)
    assert [f.name for f in fields] == ["sql", "subcmd"]
    assert [f.default for f in fields] == [dataclasses.MISSING, None]
    assert _arg_of(K.__annotations__["sql"]) == (
        str,
        cappa.Arg(value_name="PATH", default="", show_default=False, help="在事务中执行 SQL 脚本"),
    )
    assert K.__annotations__["subcmd"] == cappa.Subcommands[cli.Run | None]
    assert list(inspect.signature(K).parameters) == ["sql", "subcmd"]
    assert str(inspect.signature(K.__call__)) == "(self)"
    assert K.__call__.__qualname__ == "KztCli.__call__"
    assert inspect.iscoroutinefunction(K.__call__)
    assert asyncio.run(K(sql="")()) is None


# Twins of the command-line classes, compiled against the module's namespace: the compiler
# decides what their namespaces hold and in which order.
CLI_CLASS_TWINS = '''
class CustomReloadFilter(PythonFilter):
    """自定义重载过滤器"""
    def __init__(self):
        super().__init__(extra_extensions=[".json", ".yaml", ".yml"])

@cappa.command(help="运行 API 服务", default_long=True)
@dataclass
class Run:
    host: Annotated[str, cappa.Arg(default="127.0.0.1", help="host")]
    port: Annotated[int, cappa.Arg(default=8000, help="port")]
    no_reload: Annotated[bool, cappa.Arg(default=False, help="no reload")]
    workers: Annotated[int, cappa.Arg(default=1, help="workers")]
    modules: Annotated[str | None, cappa.Arg(short="-m", help="modules")] = None
    def __call__(self):
        run(host=self.host, port=self.port, reload=self.no_reload, workers=self.workers, modules=self.modules)

@cappa.command(help="一个高效的 kzt 命令行界面", default_long=True)
@dataclass
class KztCli:
    sql: Annotated[str, cappa.Arg(value_name="PATH", default="", show_default=False, help="sql")]
    subcmd: cappa.Subcommands[Run | None] = None
    async def __call__(self):
        pass
'''


@pytest.mark.parametrize("name", ["CustomReloadFilter", "Run", "KztCli"])
def test_command_line_class_namespaces(cli, name):
    twins = dict(vars(cli))
    exec(compile(CLI_CLASS_TWINS, "<cli twins>", "exec"), twins)
    native, twin = getattr(cli, name), twins[name]
    assert list(vars(native)) == list(vars(twin))
    if sys.version_info >= (3, 13):
        assert native.__static_attributes__ == twin.__static_attributes__ == ()


def test_command_decorators_registered_help_and_default_long(cli):
    for cls, help_text in ((cli.Run, "运行 API 服务"), (cli.KztCli, "一个高效的 kzt 命令行界面")):
        command = cls.__cappa__
        assert command.help == help_text
        assert command.default_long is True


def test_run_call_hands_fields_to_run(cli, monkeypatch):
    calls = []

    def fake_run(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return "ignored"

    monkeypatch.setattr(cli, "run", fake_run)
    assert cli.Run("0.0.0.0", 9000, True, 3, "x.y.ROUTERS")() is None
    assert calls == [((), [("host", "0.0.0.0"), ("port", 9000), ("reload", True), ("workers", 3), ("modules", "x.y.ROUTERS")])]


# ---------------------------------------------------------------- main


def test_main_builds_output_and_runs_invoke_async(cli, monkeypatch):
    import cappa

    seen = {}

    async def fake_invoke_async(*args, **kwargs):
        seen["invoke"] = (args, list(kwargs))
        seen["output"] = kwargs["output"]
        seen["version"] = kwargs["version"]
        return "ignored"

    real_run = asyncio.run

    def fake_asyncio_run(awaitable):
        seen["awaitable"] = awaitable
        return real_run(awaitable)

    monkeypatch.setattr(cli, "cappa", types.SimpleNamespace(Output=cappa.Output, invoke_async=fake_invoke_async))
    monkeypatch.setattr(cli, "asyncio", types.SimpleNamespace(run=fake_asyncio_run))
    assert cli.main() is None
    assert seen["invoke"] == ((cli.KztCli,), ["version", "output"])
    assert seen["version"] == "1.8.1"
    assert isinstance(seen["output"], cappa.Output)
    assert seen["output"].error_format == cappa.output.error_format + "\n" + cli.output_help
    assert inspect.iscoroutine(seen["awaitable"])


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        (["run"], ("127.0.0.1", 8000, False, 1, None)),
        (["run", "--no-reload", "--port", "9001", "--host", "0.0.0.0", "--workers", "4", "-m", "pkg.mod.ROUTERS"],
         ("0.0.0.0", 9001, True, 4, "pkg.mod.ROUTERS")),
        (["--sql", "init.sql", "run", "--modules", "a.B"], ("127.0.0.1", 8000, False, 1, "a.B")),
        ([], None),
        (["--sql", "init.sql"], None),
    ],
)  # fmt: skip
def test_main_parses_the_command_line(cli, monkeypatch, argv, expected):
    calls = []
    monkeypatch.setattr(cli, "run", lambda **kw: calls.append(tuple(kw.values())))
    monkeypatch.setattr(sys, "argv", ["quillmarsh", *argv])
    assert cli.main() is None
    assert calls == ([expected] if expected else [])


# ---------------------------------------------------------------- console script


def test_console_script_entry_point():
    (ep,) = [e for e in importlib.metadata.entry_points(group="console_scripts") if e.name == "quillmarsh"]
    assert ep.value == "quillmarsh.cli:main"
    script_path()


@pytest.mark.parametrize(
    ("args", "pieces"),
    [
        (["--help"], ["一个高效的 kzt 命令行界面", "--sql", "PATH", "在事务中执行 SQL 脚本", "run", "运行 API 服务"]),
        (["run", "--help"], ["运行 API 服务", "--host", "--port", "--no-reload", "--workers", "-m", "--modules",
                             "提供服务的主机端口号", "127.0.0.1", "8000"]),
    ],
)  # fmt: skip
def test_help_output(tmp_path, args, pieces):
    proc = run_script(*args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    for piece in pieces:
        assert piece in proc.stdout, piece


@pytest.mark.parametrize(
    ("args", "stdout"),
    [([], ""), (["--sql", "init.sql"], ""), (["--version"], "1.8.1\n"), (["-v"], "1.8.1\n")],
)
def test_script_without_subcommand_ends_normally(tmp_path, args, stdout):
    proc = run_script(*args, cwd=tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, stdout, "")


@pytest.mark.parametrize(
    ("args", "message", "usage"),
    [
        (["run", "--port", "abc"], "Invalid value for '--port': invalid literal for int() with base 10: 'abc'", None),
        (["run", "--bogus"], "Unrecognized arguments: --bogus", "run [--host HOST] [--port PORT] [--no-reload]"),
        (["nope"], "Invalid command 'nope'", "[--sql PATH] {run}"),
    ],
)
def test_command_line_error_uses_library_format_and_hint(tmp_path, args, message, usage):
    proc = run_script(*args, cwd=tmp_path)
    assert proc.returncode == 2, (proc.stdout, proc.stderr)
    assert proc.stdout == ""
    # "{short_help}\n\n[red]Error[/red]: {message}", then a line feed and the hint (markup rendered away).
    head, sep, tail = proc.stderr.partition("Error: ")
    assert sep and tail == message + '\n\n更多信息，尝试 "--help"\n'
    if usage is None:
        assert head.strip() == ""
    else:
        assert head.startswith("Usage: ") and usage in head and head.endswith("\n\n")


@pytest.mark.parametrize(
    "env_change",
    [{"TOKEN_SECRET_KEY": None}, {"ENVIRONMENT": "staging"}, {"DATABASE_PORT": "not-a-number"}],
)
@pytest.mark.parametrize("args", [["--help"], ["run", "--help"], ["run"]])
def test_invalid_configuration_stops_every_command(tmp_path, env_change, args):
    env = cli_env()
    for name, value in env_change.items():
        if value is None:
            env.pop(name)
        else:
            env[name] = value
    proc = run_script(*args, cwd=tmp_path, env=env)
    assert proc.returncode != 0
    assert "ValidationError" in proc.stderr and next(iter(env_change)) in proc.stderr
    assert proc.stdout == ""


# ---------------------------------------------------------------- end to end


@pytest.mark.parametrize(
    ("options", "signum"),
    [
        (["--no-reload"], signal.SIGINT),
        (["--no-reload"], signal.SIGTERM),
        (["--no-reload", "--workers", "2"], signal.SIGTERM),
        ([], signal.SIGINT),  # reload on: granian watches through CustomReloadFilter
    ],
)
def test_cli_serves_the_demo_route_and_stops_cleanly(tmp_path, options, signum):
    workdir = tmp_path / "work"
    workdir.mkdir()
    port = free_port()
    cmd = [str(script_path()), "run", *options, "--port", str(port)]
    with server_process(cmd, cwd=workdir, env=cli_env(), logdir=tmp_path) as server:
        status, body = server.wait_for_http(f"http://127.0.0.1:{port}/api/v1/tasks/demo/7")
        assert (status, json.loads(body)) == (200, "OK")
        status, _ = http_get(f"http://127.0.0.1:{port}/api/v1/tasks/demo/abc")
        assert status == 422
        if "--workers" in options:
            # A stop request while a worker is still starting up can leave granian waiting on it.
            server.wait_for_workers(2)
        out, err = server.stop(signum)
    assert server.returncode == 0, err
    assert "kzt 服务信息" in out and f"服务地址: http://127.0.0.1:{port}" in out
    assert out.rstrip().endswith("服务器已关闭")


@pytest.fixture
def occupied_port():
    """A port on 127.0.0.1 that another socket listens on for the whole test."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--no-reload"], "Address already in use"),
        ([], "Address already in use"),
        (["--no-reload", "--port", "99999"], ""),
        (["--no-reload", "--host", "not-a-host"], ""),
    ],
)
def test_cli_server_that_fails_ends_the_command_with_status_1(tmp_path, occupied_port, options, message):
    args = ["run", *options] if "--port" in options else ["run", "--port", str(occupied_port), *options]
    proc = run_script(*args, cwd=tmp_path)
    assert proc.returncode == 1, (proc.stdout, proc.stderr)
    assert "kzt 服务信息" in proc.stdout
    _, sep, report = proc.stdout.partition("\n服务器发生错误: ")
    assert sep and report.startswith(message) and report.endswith("\n" + CLOSING)
    assert "Traceback" not in proc.stderr


def sigint_blocked(task_dir):
    """Whether the thread whose /proc directory is given blocks SIGINT."""
    (line,) = [x for x in (task_dir / "status").read_text().splitlines() if x.startswith("SigBlk:")]
    return bool(int(line.split()[1], 16) >> (signal.SIGINT - 1) & 1)


@pytest.mark.parametrize(
    "options",
    [[], ["--no-reload"], ["--workers", "2", "--no-reload"]],
    ids=["reload", "no-reload", "workers-2"],
)
def test_cli_ctrl_c_to_the_process_group_stops_with_status_0(tmp_path, options):
    workdir = tmp_path / "work"
    workdir.mkdir()
    port = free_port()
    workers = int(options[options.index("--workers") + 1]) if "--workers" in options else 1
    cmd = [str(script_path()), "run", *options, "--port", str(port)]
    with server_process(cmd, cwd=workdir, env=cli_env(), logdir=tmp_path) as server:
        server.wait_for_http(f"http://127.0.0.1:{port}/api/v1/tasks/demo/7")
        server.wait_for_workers(workers)
        # Only the supervisor reacts to SIGINT: every thread of every worker blocks it.
        spawned = re.findall(r"Spawning worker-\d+ with PID: (\d+)", "".join(server.output()))
        assert len(spawned) == workers
        for pid in spawned:
            assert all(sigint_blocked(task) for task in Path(f"/proc/{pid}/task").iterdir()), pid
        assert not sigint_blocked(Path(f"/proc/{server.proc.pid}"))
        out, err = server.stop(signal.SIGINT, group=True)
    assert server.returncode == 0, err
    assert out.rstrip().endswith("服务器已关闭")
    assert not any(mark in out + err for mark in ("[ERROR]", "服务器发生错误")), (out, err)


def test_loading_the_application_blocks_sigint_only_in_a_granian_worker(tmp_path):
    proc = run_code(
        """
        import multiprocessing, signal

        def load(results):
            import quillmarsh.main
            results.put(signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, []))

        # granian forks its workers and names them "granian-worker"; uvicorn's and others keep SIGINT.
        context = multiprocessing.get_context("fork")
        for name in ("granian-worker", "SpawnProcess-1"):
            results = context.Queue()
            child = context.Process(target=load, args=(results,), name=name)
            child.start()
            print(name, results.get(timeout=60))
            child.join()
        results = context.Queue()
        load(results)
        print("main", results.get(timeout=60))
        """,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["granian-worker True", "SpawnProcess-1 False", "main False"]


def test_cli_modules_option_serves_the_named_routers(tmp_path):
    routers = tmp_path / "routers"
    routers.mkdir()
    (routers / "custom_routes.py").write_text(
        textwrap.dedent(
            """
            from fastapi import APIRouter

            ping = APIRouter()

            @ping.get("/ping")
            async def pong():
                return {"pong": True}

            ROUTERS = {"/custom": ping}
            """
        )
    )
    workdir = tmp_path / "work"
    workdir.mkdir()
    port = free_port()
    env = cli_env(PYTHONPATH=str(routers))
    cmd = [str(script_path()), "run", "--no-reload", "--port", str(port), "-m", "custom_routes.ROUTERS"]
    with server_process(cmd, cwd=workdir, env=env, logdir=tmp_path) as server:
        status, body = server.wait_for_http(f"http://127.0.0.1:{port}/api/v1/tasks/custom/ping")
        assert (status, json.loads(body)) == (200, {"pong": True})
        status, _ = http_get(f"http://127.0.0.1:{port}/api/v1/tasks/demo/7")
        assert status == 404
        out, err = server.stop(signal.SIGINT)
    assert server.returncode == 0, err
    assert "警告" not in out


# ---------------------------------------------------------------- second launcher


FAKE_UVICORN = """
import json, os

def run(*args, **kwargs):
    with open(os.environ["FAKE_UVICORN_LOG"], "w", encoding="utf-8") as f:
        json.dump({"args": list(args), "kwargs": list(kwargs.items())}, f)
    return "ignored"
"""


@pytest.fixture
def fake_uvicorn(tmp_path):
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir()
    (fake_dir / "uvicorn.py").write_text(FAKE_UVICORN)
    log = tmp_path / "uvicorn-call.json"
    env = cli_env(PYTHONPATH=str(fake_dir), FAKE_UVICORN_LOG=str(log))
    return types.SimpleNamespace(env=env, log=log, dir=fake_dir)


@pytest.mark.parametrize("venv_exists", [True, False])
def test_run_module_as_main_calls_uvicorn_with_five_keywords(tmp_path, fake_uvicorn, venv_exists):
    workdir = tmp_path / "srv" / "app" / "backend"
    workdir.mkdir(parents=True)
    venv = tmp_path.resolve() / "srv" / "app" / ".venv"
    if venv_exists:
        venv.mkdir()
    # Neither settings nor the environment steer the launcher.
    fake_uvicorn.env.update(SERVING_MODULES="x.y.Z", ENVIRONMENT="not-even-valid", PORT="1234", HOST="0.0.0.0")
    proc = run_command([sys.executable, "-m", "quillmarsh.run"], cwd=workdir, env=fake_uvicorn.env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    call = json.loads(fake_uvicorn.log.read_text())
    assert call["args"] == []
    assert call["kwargs"] == [
        ["app", "quillmarsh.main:app"],
        ["host", "127.0.0.1"],
        ["port", 9000],
        ["reload", True],
        # uvicorn fails on an absolute entry that is not an existing directory, so a missing one is left out.
        ["reload_excludes", [str(venv)] if venv_exists else []],
    ]


def test_run_module_propagates_server_errors(tmp_path, fake_uvicorn):
    (fake_uvicorn.dir / "uvicorn.py").write_text("def run(**kwargs):\n    raise OSError('cannot bind')\n")
    proc = run_command([sys.executable, "-m", "quillmarsh.run"], cwd=tmp_path, env=fake_uvicorn.env)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr.rstrip().endswith("OSError: cannot bind")


def test_run_module_imported_by_name_starts_nothing(tmp_path, fake_uvicorn):
    proc = run_code(
        """
        import os, sys
        import quillmarsh.run as m
        print(sorted(n for n in vars(m) if not n.startswith("__")))
        print(m.os is os, m.uvicorn is sys.modules["uvicorn"], m.__doc__)
        print("quillmarsh.core.conf" in sys.modules, "quillmarsh.main" in sys.modules)
        """,
        cwd=tmp_path,
        env=fake_uvicorn.env,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["['os', 'uvicorn']", "True True None", "False False"]
    assert not fake_uvicorn.log.exists()


def test_run_module_needs_uvicorn(tmp_path):
    proc = run_code(
        """
        import sys
        sys.modules["uvicorn"] = None
        try:
            import quillmarsh.run
        except ImportError as e:
            print("ImportError", e.name)
        print("quillmarsh.run" in sys.modules)
        """,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["ImportError uvicorn", "False"]


@pytest.mark.parametrize("venv_exists", [True, False])
def test_run_module_serves_with_real_uvicorn_on_port_9000(tmp_path, venv_exists):
    if port_in_use(9000):
        pytest.skip("127.0.0.1:9000 is taken by another process; the second launcher's port is fixed")
    workdir = tmp_path / "work"
    workdir.mkdir()
    if venv_exists:
        (tmp_path / ".venv").mkdir()
    with server_process([sys.executable, "-m", "quillmarsh.run"], cwd=workdir, env=cli_env(), logdir=tmp_path) as server:
        status, body = server.wait_for_http("http://127.0.0.1:9000/api/v1/tasks/demo/7")
        assert (status, json.loads(body)) == (200, "OK")
        out, err = server.stop(signal.SIGINT)
    assert server.returncode == 0, err
    assert "Uvicorn running on http://127.0.0.1:9000" in err
