"""Threads, odd input and interpreter life cycles: the package hangs nowhere and crashes nowhere.

Every case runs in a fresh interpreter with a time bound; a hang or a crash fails the case
instead of stalling or killing the run.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import run_python, settings_env

TESTEXT_DIR = os.environ.get("QM_TESTEXT_DIR")
needs_testext = pytest.mark.skipif(not TESTEXT_DIR, reason="QM_TESTEXT_DIR is not set")

# Eight threads import modules of the package for the first time at the same moment. The
# watchdog ends a hung process with a traceback of every thread (exit status 1).
CONCURRENT_IMPORTS = """
    import faulthandler, sys, threading
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    names = ["quillmarsh.main", "quillmarsh.cli", "quillmarsh.common.exception.errors",
             "quillmarsh.utils.demo_site", "quillmarsh.common.i18n"]
    start = threading.Barrier(8)
    failures = []
    def work(name):
        start.wait()
        try:
            __import__(name)
        except BaseException as exc:
            failures.append(f"{name}: {exc!r}")
    threads = [threading.Thread(target=work, args=(names[i % len(names)],)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(failures)
"""


def concurrent_import_trial(watchdog=30):
    """One fresh process of CONCURRENT_IMPORTS; returns (ok, what it printed)."""
    code = f"WATCHDOG = {watchdog}\n" + textwrap.dedent(CONCURRENT_IMPORTS)
    try:
        proc = subprocess.run([sys.executable, "-c", code], env=settings_env(), capture_output=True, text=True,
                              timeout=watchdog + 30)
    except subprocess.TimeoutExpired:
        return False, "no answer after the watchdog's time"
    ok = proc.returncode == 0 and proc.stdout.strip() == "[]"
    return ok, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"


def test_concurrent_first_imports_from_many_threads():
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: concurrent_import_trial(), range(24)))
    failed = [output for ok, output in results if not ok]
    assert not failed, f"{len(failed)} of {len(results)} trials failed; first:\n{failed[0]}"


def test_submodule_imported_the_moment_the_package_appears():
    # A thread waits for `quillmarsh` in sys.modules and imports a submodule at once, while
    # the main thread is still running the package's statements.
    code = """
        import faulthandler, sys, threading
        faulthandler.dump_traceback_later(30, exit=True)
        sys.setswitchinterval(1e-6)
        seen = []
        def watcher():
            while "quillmarsh" not in sys.modules:
                pass
            try:
                import quillmarsh.core.path_conf
                seen.append("ok")
            except BaseException as exc:
                seen.append(repr(exc))
        t = threading.Thread(target=watcher)
        t.start()
        import quillmarsh
        t.join()
        print(seen)
    """
    outputs = [run_python(code, env=settings_env()).stdout.strip() for _ in range(10)]
    assert outputs == ["['ok']"] * 10


@pytest.mark.parametrize(
    "case, expected",
    [
        # A chain of native calls with no interpreter frame in between.
        ("""
            import functools
            from quillmarsh.common.i18n import I18n
            class Key:
                pass
            k = Key()
            k.split = functools.partial(I18n.t, None, k)
            try:
                I18n.t(None, k)
            except RecursionError as exc:
                print("RecursionError", "maximum recursion depth exceeded" in str(exc))
        """, "RecursionError True"),
        # The same in a thread, whose stack may be smaller than the main thread's.
        ("""
            import functools, threading
            from quillmarsh.common.i18n import I18n
            class Key:
                pass
            k = Key()
            k.split = functools.partial(I18n.t, None, k)
            def run():
                try:
                    I18n.t(None, k)
                except RecursionError:
                    print("RecursionError")
            t = threading.Thread(target=run)
            t.start()
            t.join()
        """, "RecursionError"),
        # With a limit far above what the stack holds, the stack check still stops it.
        ("""
            import functools, sys
            from quillmarsh.common.i18n import I18n
            sys.setrecursionlimit(1_000_000)
            class Key:
                pass
            k = Key()
            k.split = functools.partial(I18n.t, None, k)
            try:
                I18n.t(None, k)
            except RecursionError:
                print("RecursionError")
        """, "RecursionError"),
        # The finder's execution step given something that is not a module.
        ("""
            import quillmarsh
            for bad in (42, None, object()):
                try:
                    quillmarsh.__loader__.exec_module(bad)
                except TypeError as exc:
                    print(exc)
        """, "exec_module() argument must be a module, not int\n"
             "exec_module() argument must be a module, not NoneType\n"
             "exec_module() argument must be a module, not object"),
    ],
    ids=["native-recursion", "native-recursion-in-thread", "recursion-past-the-stack", "exec-module-non-module"],
)
def test_odd_input_ends_in_an_exception(case, expected):
    proc = run_python("import faulthandler; faulthandler.enable()\n" + textwrap.dedent(case), env=settings_env(),
                      timeout=120)
    assert proc.stdout.strip() == expected


@needs_testext
def test_failed_from_import_of_a_module_without_a_string_name():
    proc = run_python(f"""
        import sys, types
        sys.path.insert(0, {TESTEXT_DIR!r})
        import _qm_testext as t
        weird = types.ModuleType("weird")
        weird.__name__ = 5
        sys.modules["weird"] = weird
        for _ in range(3):
            try:
                t.run_from_import("weird", "missing")
            except ImportError as exc:
                print(exc, exc.name)
        import gc; gc.collect()
        print(sys.getrefcount(weird))
    """)
    lines = proc.stdout.splitlines()
    assert lines[:3] == ["cannot import name 'missing' from '<unknown module name>' (unknown location) None"] * 3
    assert int(lines[3]) <= 3


# -- interpreter life cycles ------------------------------------------------------------------

FAKE_FASTAPI = """
    APIRouter, Depends, Path, Query, UploadFile, File = "router", "depends", "path", "query", "upload", "file"
"""

EMBEDDER = r"""
#include <Python.h>
#include <stdio.h>
int main(int argc, char **argv) {
    for (int round = 0; round < 2; ++round) {
        Py_Initialize();
        int rc = PyRun_SimpleString(argv[1]);
        printf("round %d: %d\n", round, rc);
        fflush(stdout);
        if (Py_FinalizeEx() < 0) return 3;
    }
    return 0;
}
"""


@needs_testext
@pytest.mark.skipif(not shutil.which("cc") and not shutil.which("gcc"), reason="no C compiler")
def test_reinitialised_interpreter_imports_the_package_again(tmp_path):
    # An embedding program finalises the interpreter and starts a new one; the package must be
    # importable again. fastapi itself does not survive a re-initialisation, so a stand-in is
    # imported in its place.
    config = sysconfig.get_config_vars()
    if not config.get("Py_ENABLE_SHARED"):
        pytest.skip("the interpreter has no shared libpython to embed")
    (tmp_path / "fastapi").mkdir()
    (tmp_path / "fastapi" / "__init__.py").write_text(textwrap.dedent(FAKE_FASTAPI))
    source = tmp_path / "embed.c"
    source.write_text(EMBEDDER)
    program = tmp_path / "embed"
    compiler = shutil.which("cc") or shutil.which("gcc")
    library = config["LDLIBRARY"]
    libname = library[3:].split(".so")[0]
    subprocess.run([compiler, "-o", str(program), str(source), f"-I{sysconfig.get_paths()['include']}",
                    f"-L{config['LIBDIR']}", f"-l{libname}", f"-Wl,-rpath,{config['LIBDIR']}"], check=True)
    site = sysconfig.get_paths()["platlib"]
    env = settings_env(PYTHONHOME=sys.base_prefix, PYTHONPATH=os.pathsep.join([str(tmp_path), site, TESTEXT_DIR]))
    env.pop("PYTHONEXECUTABLE", None)
    code = textwrap.dedent("""
        import collections.abc, sys
        import quillmarsh, quillmarsh.core.path_conf as p, _qm_testext as t
        coro = t.double_async(2)
        print(sys.meta_path.index(quillmarsh.__loader__), p.BASE_PATH.name, isinstance(coro, collections.abc.Coroutine))
        coro.close()
    """)
    proc = subprocess.run([str(program), code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["2 quillmarsh True", "round 0: 0", "2 quillmarsh True", "round 1: 0"]


def test_subinterpreter_is_refused_with_an_import_error(tmp_path):
    # The package's types are shared by the process; a subinterpreter gets a clear ImportError
    # (from the interpreter itself where it checks isolation, otherwise from the package).
    (tmp_path / "fastapi").mkdir()
    (tmp_path / "fastapi" / "__init__.py").write_text(textwrap.dedent(FAKE_FASTAPI))
    proc = run_python(f"""
        import sys
        try:
            import _interpreters as interpreters
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters
            except ImportError:
                print("unavailable")
                raise SystemExit
        sys.path.insert(0, {str(tmp_path)!r})
        iid = interpreters.create()
        code = "import sys; sys.path.insert(0, {str(tmp_path)!r}); import quillmarsh"
        try:
            failure = interpreters.run_string(iid, code)
        except Exception as exc:
            failure = exc
        print(repr(failure))
    """, env=settings_env(), timeout=120)
    output = proc.stdout.strip()
    if output == "unavailable":
        pytest.skip("no subinterpreter module")
    assert "ImportError" in output
    assert "subinterpreter" in output
