"""The package frame: the module entry, the package finder and the tree of modules it serves,
and the path constants of quillmarsh.core.path_conf.

Everything that depends on sys.modules, sys.meta_path, sys.path or the environment runs in
a fresh interpreter.
"""

import importlib.machinery
import json
import os
import shutil
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import run_python, settings_env

PACKAGE_VARIABLES = ("STATIC_DIR", "UPLOAD_DIR", "SERVING_MODULES")
EXAMPLE_SETTINGS = Path(__file__).resolve().parent.parent / ".env.example"


def example_settings():
    """The example configuration, so that modules which read the settings can be imported."""
    if not EXAMPLE_SETTINGS.exists():
        return {}
    lines = EXAMPLE_SETTINGS.read_text(encoding="utf-8").splitlines()
    return dict(line.split("=", 1) for line in lines if "=" in line and not line.lstrip().startswith("#"))


def installed_library():
    """The installed library file (found on sys.path, not through an already imported package)."""
    spec = importlib.machinery.PathFinder.find_spec("quillmarsh")
    assert spec is not None and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), spec
    return Path(spec.origin)


def probe(code, *, path=(), env=None, check=True):
    """Runs `code` in a fresh interpreter with `path` in front of sys.path; the code sets
    `result`, which comes back through JSON."""
    prologue = f"import json, sys\nsys.path[:0] = {[str(p) for p in path]!r}\n"
    epilogue = "\nprint(json.dumps(result))\n"
    base = {k: v for k, v in os.environ.items() if k not in PACKAGE_VARIABLES}
    base.update(example_settings())
    if env:
        base.update(env)
    proc = run_python(prologue + textwrap.dedent(code) + epilogue, env=base, cwd=os.path.dirname(__file__),
                      check=check)
    if not check:
        return proc
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture
def library_copy(tmp_path):
    """A directory D holding a copy of the library and nothing else."""
    d = tmp_path / "lib"
    d.mkdir()
    shutil.copy2(installed_library(), d)
    return d


# -- the top package ------------------------------------------------------------------------


def test_importing_the_top_package_imports_no_submodule():
    result = probe("""
        before = set(sys.modules)
        import quillmarsh
        result = sorted(n for n in set(sys.modules) - before if n.split(".")[0] == "quillmarsh")
    """)
    assert result == ["quillmarsh"]


def test_top_package_reexports_fastapi():
    result = probe("""
        import quillmarsh, fastapi
        public = lambda m: sorted(n for n in vars(m) if not n.startswith("_"))
        result = {
            "version": quillmarsh.__version__,
            "has_all": hasattr(quillmarsh, "__all__"),
            "same_public_names": public(quillmarsh) == public(fastapi),
            "different_objects": [n for n in public(fastapi) if getattr(quillmarsh, n) is not getattr(fastapi, n)],
            "named": [getattr(quillmarsh, n) is getattr(fastapi, n)
                      for n in ("APIRouter", "Depends", "Path", "Query", "UploadFile", "File", "FastAPI")],
            "path_is_the_parameter": quillmarsh.Path.__module__,
        }
    """)
    assert result == {
        "version": "1.8.1",
        "has_all": False,
        "same_public_names": True,
        "different_objects": [],
        "named": [True] * 7,
        "path_is_the_parameter": "fastapi.param_functions",
    }


def test_package_finder_is_registered_once_at_position_two():
    result = probe("""
        import quillmarsh
        finder = quillmarsh.__loader__
        import quillmarsh.core.path_conf, quillmarsh.app, quillmarsh.utils
        try:
            import quillmarsh.nope
        except ImportError:
            pass
        result = {
            "index": sys.meta_path.index(finder),
            "count": sum(1 for f in sys.meta_path if type(f) is type(finder)),
            "same_loader": all(sys.modules[n].__loader__ is finder
                               for n in ("quillmarsh.core.path_conf", "quillmarsh.app", "quillmarsh.core")),
        }
    """)
    assert result == {"index": 2, "count": 1, "same_loader": True}


@pytest.mark.parametrize(
    "meta_path, index",
    [
        # The interpreter's default list: after the built-in and frozen importers.
        ("[BuiltinImporter, FrozenImporter, PathFinder]", 2),
        ("[Custom(), BuiltinImporter, FrozenImporter, PathFinder]", 2),
        # A shorter list: at the end.
        ("[PathFinder]", 1),
    ],
)
def test_package_finder_position_in_meta_path(meta_path, index):
    result = probe(f"""
        import fastapi, pathlib  # what the package needs, loaded with the full list
        from importlib.machinery import BuiltinImporter, FrozenImporter, PathFinder
        class Custom:
            def find_spec(self, *args):
                return None
        sys.meta_path[:] = {meta_path}
        import quillmarsh, quillmarsh.core.path_conf
        result = [sys.meta_path.index(quillmarsh.__loader__), len(sys.meta_path)]
    """)
    assert result == [index, len(meta_path.split(",")) + 1]


def test_table_modules_are_served_ahead_of_files_on_disk(library_copy):
    # A stray file under the package root does not replace a module of the library; a file
    # that the library does not serve is imported from disk through the packages' __path__.
    root = library_copy / "quillmarsh"
    (root / "core").mkdir(parents=True)
    (root / "core" / "path_conf.py").write_text("raise SystemExit('file on disk imported')\n")
    (root / "core" / "extra.py").write_text("VALUE = 'core extra'\n")
    (root / "extra.py").write_text("VALUE = 'top extra'\n")
    result = probe("""
        import quillmarsh.core.path_conf, quillmarsh.core.extra, quillmarsh.extra
        result = [hasattr(quillmarsh.core.path_conf, "BASE_PATH"), quillmarsh.core.extra.VALUE,
                  quillmarsh.extra.VALUE, quillmarsh.extra.__loader__ is quillmarsh.__loader__]
    """, path=[library_copy])
    assert result == [True, "core extra", "top extra", False]


@pytest.mark.parametrize(
    "statement, expected",
    [
        ("import quillmarsh.nope", "No module named 'quillmarsh.nope'"),
        ("import quillmarsh.core.nope", "No module named 'quillmarsh.core.nope'"),
        ("from quillmarsh.app.task.api import nope", "cannot import name 'nope'"),
        ("import quillmarsh.core.path_conf.nope",
         "No module named 'quillmarsh.core.path_conf.nope'; 'quillmarsh.core.path_conf' is not a package"),
    ],
)
def test_unknown_names_under_the_package(statement, expected):
    result = probe(f"""
        try:
            {statement}
            result = None
        except ImportError as exc:
            result = [type(exc).__name__, str(exc), sorted(n for n in sys.modules if n.startswith("quillmarsh.nope"))]
    """)
    assert result is not None
    kind, message, leftovers = result
    assert message.startswith(expected)
    assert kind == ("ImportError" if statement.startswith("from") else "ModuleNotFoundError")
    assert leftovers == []


# -- a source package of the same name -----------------------------------------------------

# A small source package `quillmarsh`: its own top module and a module of a namespace package.
SOURCE_PACKAGE = {
    "quillmarsh/__init__.py": "SOURCE = True\n",
    "quillmarsh/core/conf.py": "VALUE = 'source conf'\n",
}

PURGE = """
def purge():
    for name in [n for n in sys.modules if n.split(".")[0] == "quillmarsh"]:
        del sys.modules[name]

def attempt(statement):
    try:
        exec(statement, {})
    except ImportError as exc:
        return [type(exc).__name__, str(exc)]
"""


def source_package(directory):
    for relative, text in SOURCE_PACKAGE.items():
        path = directory / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return directory


def test_a_source_package_first_on_sys_path_wins_after_the_library_is_purged(tmp_path):
    # The path search decides, as for any package: once the library's modules are gone from
    # sys.modules, a source package earlier on sys.path is the one imported, submodules and
    # all; without it the library is found again.
    source = source_package(tmp_path / "source")
    result = probe(PURGE + f"""
import quillmarsh, quillmarsh.core.path_conf
finder = quillmarsh.__loader__
purge()
sys.path.insert(0, {str(source)!r})
import quillmarsh.core.conf
shadowed = [getattr(quillmarsh, "SOURCE", None), quillmarsh.__file__, quillmarsh.core.conf.VALUE,
            attempt("import quillmarsh.core.path_conf")]
purge()
sys.path.remove({str(source)!r})
import quillmarsh.core.path_conf
back = [getattr(quillmarsh, "SOURCE", None), quillmarsh.__loader__ is finder,
        quillmarsh.__file__.endswith("__init__.py"), quillmarsh.core.path_conf.__loader__ is finder,
        sum(1 for f in sys.meta_path if type(f) is type(finder)), quillmarsh.__version__]
result = [shadowed, back]
""")
    assert result == [
        [True, str(source / "quillmarsh" / "__init__.py"), "source conf",
         ["ModuleNotFoundError", "No module named 'quillmarsh.core.path_conf'"]],
        [None, True, True, True, 1, "1.8.1"],
    ]


def test_submodules_of_a_source_package_in_sys_modules_come_from_its_path(tmp_path):
    # A source `quillmarsh` in sys.modules (not on sys.path): its submodules are looked for in
    # its own __path__, never served by the library.
    source = source_package(tmp_path / "source")
    result = probe(PURGE + f"""
import importlib.util
import quillmarsh
finder = quillmarsh.__loader__
purge()
spec = importlib.util.spec_from_file_location("quillmarsh", {str(source / "quillmarsh" / "__init__.py")!r})
module = importlib.util.module_from_spec(spec)
sys.modules["quillmarsh"] = module
spec.loader.exec_module(module)
import quillmarsh.core.conf
result = [quillmarsh.core.conf.VALUE, quillmarsh.core.conf.__file__, list(quillmarsh.core.__path__),
          quillmarsh.core.__loader__ is finder, attempt("import quillmarsh.core.path_conf"),
          attempt("import quillmarsh.app")]
""")
    assert result == [
        "source conf", str(source / "quillmarsh" / "core" / "conf.py"), [str(source / "quillmarsh" / "core")], False,
        ["ModuleNotFoundError", "No module named 'quillmarsh.core.path_conf'"],
        ["ModuleNotFoundError", "No module named 'quillmarsh.app'"],
    ]


def test_a_directory_in_front_of_the_package_path_is_searched_first(tmp_path):
    # quillmarsh.__path__ with another directory in front: as for a source package, a module
    # there wins, and the library's directories serve the rest in their turn.
    front = tmp_path / "front"
    (front / "core").mkdir(parents=True)
    (front / "core" / "path_conf.py").write_text("VALUE = 'in front'\n")
    result = probe(f"""
import os, quillmarsh
finder = quillmarsh.__loader__
quillmarsh.__path__.insert(0, {str(front)!r})
import quillmarsh.core.path_conf, quillmarsh.utils.console
result = [quillmarsh.core.path_conf.VALUE, [os.path.basename(os.path.dirname(p)) for p in quillmarsh.core.__path__],
          quillmarsh.utils.__loader__ is finder, quillmarsh.utils.console.__loader__ is finder]
""")
    assert result == ["in front", ["front", "quillmarsh"], True, True]


# -- import order and module attributes -----------------------------------------------------


def imported_order(module):
    return probe(f"""
        before = set(sys.modules)
        import {module}
        # sys.modules keeps insertion order: the order in which the modules were created.
        result = [n for n in sys.modules if n not in before and n.split(".")[0] == "quillmarsh"]
    """)


def test_parents_are_created_outermost_first():
    assert imported_order("quillmarsh.core.path_conf") == ["quillmarsh", "quillmarsh.core", "quillmarsh.core.path_conf"]


def test_deep_module_parents_in_order():
    order = imported_order("quillmarsh.app.task.api.demo.demo")
    chain = ["quillmarsh", "quillmarsh.app", "quillmarsh.app.task", "quillmarsh.app.task.api",
             "quillmarsh.app.task.api.demo", "quillmarsh.app.task.api.demo.demo"]
    # quillmarsh.app.task's own statements import other modules of the package, which are
    # created while it runs, between it and its subpackage.
    assert [n for n in order if n in chain] == chain
    assert order.index("quillmarsh.app.task.api") < order.index("quillmarsh.app.task.api.demo.demo")


def test_finders_are_asked_for_parents_first():
    result = probe("""
        asked = []
        class Recorder:
            def find_spec(self, name, path=None, target=None):
                if name.startswith("quillmarsh"):
                    asked.append(name)
                return None
        sys.meta_path.insert(0, Recorder())
        import quillmarsh.common.response.response_code
        result = asked
    """)
    assert result[:4] == ["quillmarsh", "quillmarsh.common", "quillmarsh.common.response",
                          "quillmarsh.common.response.response_code"]


def module_attributes(path, module):
    return probe(f"""
        import importlib
        m = importlib.import_module({module!r})
        finder = sys.modules["quillmarsh"].__loader__
        spec = m.__spec__
        path = getattr(m, "__path__", None)
        result = {{
            "name": m.__name__,
            "package": m.__package__,
            "file": getattr(m, "__file__", "<none>"),
            "cached": getattr(m, "__cached__", "<none>"),
            "doc": m.__doc__,
            "loader": m.__loader__ is finder,
            "builtins": "__builtins__" in vars(m),
            "path": list(path) if path is not None else "<none>",
            "path_type": type(path).__name__,
            "spec": [spec.name, spec.loader is finder, spec.origin, spec.has_location, spec.parent,
                     list(spec.submodule_search_locations) if spec.submodule_search_locations is not None else None,
                     spec.submodule_search_locations is path],
            "in_parent": getattr(sys.modules[m.__name__.rpartition(".")[0] or "sys"], m.__name__.rpartition(".")[2],
                                 None) is m,
        }}
    """, path=path)


def test_attributes_of_a_module(library_copy):
    d = str(library_copy)
    file = os.path.join(d, "quillmarsh", "core", "path_conf.py")
    assert module_attributes([library_copy], "quillmarsh.core.path_conf") == {
        "name": "quillmarsh.core.path_conf", "package": "quillmarsh.core", "file": file, "cached": None,
        "doc": None, "loader": True, "builtins": True, "path": "<none>", "path_type": "NoneType",
        "spec": ["quillmarsh.core.path_conf", True, file, True, "quillmarsh.core", None, True],
        "in_parent": True,
    }


def test_attributes_of_a_package_with_an_initialisation_module(library_copy):
    d = str(library_copy)
    file = os.path.join(d, "quillmarsh", "app", "__init__.py")
    directory = os.path.join(d, "quillmarsh", "app")
    assert module_attributes([library_copy], "quillmarsh.app") == {
        "name": "quillmarsh.app", "package": "quillmarsh.app", "file": file, "cached": None,
        "doc": None, "loader": True, "builtins": True, "path": [directory], "path_type": "list",
        "spec": ["quillmarsh.app", True, file, True, "quillmarsh.app", [directory], True],
        "in_parent": True,
    }


@pytest.mark.parametrize("name", ["quillmarsh.core", "quillmarsh.app.task.api.demo", "quillmarsh.plugin"])
def test_attributes_of_a_namespace_package(library_copy, name):
    directory = os.path.join(str(library_copy), *name.split("."))
    result = module_attributes([library_copy], name)
    assert result == {
        "name": name, "package": name, "file": None, "cached": "<none>",
        "doc": None, "loader": True, "builtins": False, "path": [directory], "path_type": "_NamespacePath",
        "spec": [name, True, None, False, name, [directory], True],
        "in_parent": True,
    }


NAMESPACE_FACTS = """
    import importlib
    m = importlib.import_module(NAME)
    spec = m.__spec__
    result = {
        "dunders": [n for n in vars(m) if n.startswith("__")],
        "file": m.__file__,
        "package": m.__package__ == NAME,
        "doc": m.__doc__,
        "loader": [m.__loader__ is spec.loader, m.__loader__ is not None],
        "path": [type(m.__path__).__name__, spec.submodule_search_locations is m.__path__,
                 [os.path.basename(p) for p in m.__path__]],
        "spec": [spec.name == NAME, spec.origin, spec.has_location, spec.cached, spec.parent == NAME],
    }
"""


def test_namespace_packages_look_like_the_interpreters_own(tmp_path):
    # A namespace package inside a regular package, made on disk, against quillmarsh.core: the
    # same attributes in the same order (__file__ None, no __builtins__ or __cached__).
    source = tmp_path / "source"
    (source / "qm_regular" / "core").mkdir(parents=True)
    (source / "qm_regular" / "__init__.py").write_text("")
    own = probe("import os\nNAME = 'qm_regular.core'\n" + textwrap.dedent(NAMESPACE_FACTS), path=[source])
    library = probe("import os\nNAME = 'quillmarsh.core'\n" + textwrap.dedent(NAMESPACE_FACTS))
    assert library == own
    assert own["dunders"] == ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__path__"]
    assert own["file"] is None


def test_attributes_of_the_top_package(library_copy):
    d = str(library_copy)
    file = os.path.join(d, "quillmarsh", "__init__.py")
    directory = os.path.join(d, "quillmarsh")
    result = module_attributes([library_copy], "quillmarsh")
    del result["in_parent"]
    # The library file's own path is nowhere: the interpreter's loading steps do not win.
    assert result == {
        "name": "quillmarsh", "package": "quillmarsh", "file": file, "cached": None,
        "doc": None, "loader": True, "builtins": True, "path": [directory], "path_type": "list",
        "spec": ["quillmarsh", True, file, True, "quillmarsh", [directory], True],
    }


@pytest.mark.parametrize(
    "module, relative",
    [
        ("quillmarsh", "quillmarsh/__init__.py"),
        ("quillmarsh.app", "quillmarsh/app/__init__.py"),
        ("quillmarsh.utils", "quillmarsh/utils/__init__.py"),
        ("quillmarsh.common.exception", "quillmarsh/common/exception/__init__.py"),
        ("quillmarsh.core.path_conf", "quillmarsh/core/path_conf.py"),
        ("quillmarsh.app.task.api.demo.demo", "quillmarsh/app/task/api/demo/demo.py"),
    ],
)
def test_file_names_follow_the_dotted_name(module, relative):
    # The installed library: every __file__ lies in the directory that holds it.
    result = probe(f"""
        import importlib
        m = importlib.import_module({module!r})
        result = [m.__file__, m.__spec__.origin]
    """)
    expected = str(installed_library().parent / relative)
    assert result == [expected, expected]


def test_files_through_a_symbolic_link(tmp_path, library_copy):
    link = tmp_path / "link"
    link.symlink_to(library_copy, target_is_directory=True)
    result = probe("""
        import quillmarsh.core.path_conf as p
        result = [p.__file__, str(p.BASE_PATH)]
    """, path=[link])
    # The library directory is where the library was loaded from; BASE_PATH is resolved.
    assert result == [str(link / "quillmarsh" / "core" / "path_conf.py"),
                      str(library_copy.resolve() / "quillmarsh")]


def test_run_module_through_runpy():
    # `python -m` asks the finder for a code object and runs the statements in __main__.
    result = probe("""
        import runpy
        ns = runpy.run_module("quillmarsh.core.path_conf", run_name="__main__")
        import quillmarsh.core.path_conf as imported
        result = [ns["__name__"], ns["__file__"] == imported.__file__, ns["BASE_PATH"] == imported.BASE_PATH,
                  ns["LOCALE_DIR"] == imported.LOCALE_DIR]
    """)
    assert result == ["__main__", True, True, True]


def test_reload_runs_the_statements_again():
    result = probe("""
        import importlib, os
        import quillmarsh, quillmarsh.core.path_conf as p
        first = p.STATIC_DIR
        os.environ["STATIC_DIR"] = "elsewhere"
        reloaded = importlib.reload(p)
        importlib.reload(quillmarsh)
        result = [first, reloaded is p, p.STATIC_DIR, quillmarsh.__version__,
                  quillmarsh.__file__.endswith("__init__.py"), sum(1 for f in sys.meta_path if f is quillmarsh.__loader__)]
    """, env={"STATIC_DIR": "first"})
    assert result == ["first", True, "elsewhere", "1.8.1", True, 1]


# -- specs and the finder as objects --------------------------------------------------------

SPEC_NAMES = ["quillmarsh", "quillmarsh.app", "quillmarsh.core", "quillmarsh.core.path_conf"]


def test_specs_pickle_and_copy_to_the_installed_finder():
    # As the interpreter's specs do: pickled (every protocol), copied and deep-copied, a spec
    # keeps its fields, and its loader is the one installed finder.
    result = probe(f"""
        import copy, importlib, pickle
        finder = importlib.import_module("quillmarsh").__loader__
        def fields(spec):
            locations = spec.submodule_search_locations
            return [spec.name, spec.loader is finder, spec.origin, spec.has_location, spec.parent, spec.cached,
                    type(locations).__name__, list(locations) if locations is not None else None]
        result = {{}}
        for name in {SPEC_NAMES!r}:
            spec = importlib.import_module(name).__spec__
            copies = [pickle.loads(pickle.dumps(spec, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
            copies += [copy.copy(spec), copy.deepcopy(spec)]
            result[name] = [fields(spec), [fields(c) == fields(spec) for c in copies]]
        result["finder"] = [copy.deepcopy(finder) is finder, pickle.loads(pickle.dumps(finder)) is finder]
    """)
    assert result.pop("finder") == [True, True]
    assert [fields[1] for fields, _ in result.values()] == [True] * len(SPEC_NAMES)
    assert all(all(same) for _, same in result.values()), result
    assert result["quillmarsh.core"][0][6] == "_NamespacePath"


def test_a_pickled_spec_loads_in_another_interpreter():
    # Unpickling imports the package and gives the finder installed there.
    pickled = probe("""
        import pickle
        import quillmarsh.core.path_conf, quillmarsh.core
        result = [pickle.dumps(m.__spec__).hex() for m in (quillmarsh.core.path_conf, quillmarsh.core)]
    """)
    result = probe(f"""
        import pickle
        before = "quillmarsh" in sys.modules
        specs = [pickle.loads(bytes.fromhex(p)) for p in {pickled!r}]
        import quillmarsh.core.path_conf as p
        finder = sys.modules["quillmarsh"].__loader__
        result = [before, [s.loader is finder for s in specs], specs[0].origin == p.__file__,
                  list(specs[1].submodule_search_locations) == list(sys.modules["quillmarsh.core"].__path__)]
    """)
    assert result == [False, [True, True], True, True]


def test_the_finder_and_the_path_hook_take_weak_references():
    result = probe("""
        import gc, weakref
        import quillmarsh
        finder = quillmarsh.__loader__
        hook = next(h for h in sys.path_hooks if type(h).__name__ == "PackagePathHook")
        directory_finder = hook(quillmarsh.__path__[0])
        gone = []
        refs = [weakref.ref(o, gone.append) for o in (finder, hook, directory_finder)]
        alive = [r() is o for r, o in zip(refs, (finder, hook, directory_finder))]
        del directory_finder
        gc.collect()
        first_gone = [refs[2]() is None, len(gone)]
        # The hook goes once nothing holds it: not sys.path_hooks, not the finders it made.
        sys.path_hooks.remove(hook)
        for key, cached in list(sys.path_importer_cache.items()):
            if type(cached).__name__ == "PackageDirectoryFinder":
                del sys.path_importer_cache[key]
        del hook
        gc.collect()
        result = [alive, first_gone, refs[1]() is None, len(gone), weakref.getweakrefcount(finder)]
    """)
    assert result == [[True, True, True], [True, 1], True, 2, 1]


def test_repeated_finder_calls_keep_nothing():
    result = probe("""
        import copy, gc, os, pickle
        import quillmarsh, quillmarsh.core, quillmarsh.core.path_conf
        finder = quillmarsh.__loader__
        path, elsewhere = quillmarsh.__path__, ["/elsewhere"]
        page = os.sysconf("SC_PAGE_SIZE")
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page
        cases = {
            "own submodule": (lambda: finder.find_spec("quillmarsh.core.path_conf", quillmarsh.core.__path__),
                              [quillmarsh.core.__path__]),
            "another path": (lambda: finder.find_spec("quillmarsh.core", elsewhere), [elsewhere]),
            "top package": (lambda: finder.find_spec("quillmarsh", None, None), []),
            "reload": (lambda: finder.find_spec("quillmarsh", None, quillmarsh), [quillmarsh]),
            "pickle": (lambda: pickle.loads(pickle.dumps(quillmarsh.core.__spec__)), [quillmarsh.core.__spec__]),
            "deepcopy": (lambda: copy.deepcopy(quillmarsh.__spec__), [quillmarsh.__spec__]),
        }
        result = {}
        for name, (call, objects) in cases.items():
            objects = objects + [finder, path]
            for _ in range(1000):
                call()
            gc.collect()
            refs, before = [sys.getrefcount(o) for o in objects], rss()
            for _ in range(20000):
                call()
            gc.collect()
            result[name] = [[sys.getrefcount(o) for o in objects] == refs, rss() - before]
    """)
    assert {name: refs for name, (refs, _) in result.items()} == dict.fromkeys(result, True)
    if not os.environ.get("QM_SANITIZED"):
        assert {name: growth < 2 * 1024 * 1024 for name, (_, growth) in result.items()} == dict.fromkeys(result, True)


# -- failures -------------------------------------------------------------------------------


def fake_fastapi(directory, body):
    pkg = directory / "fastapi"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text(textwrap.dedent(body))
    return directory


@pytest.mark.parametrize("target", ["quillmarsh", "quillmarsh.core.path_conf"])
def test_failed_fastapi_import_leaves_nothing_and_a_retry_runs_again(tmp_path, target):
    fake = fake_fastapi(tmp_path, """
        import builtins
        if not getattr(builtins, "qm_allow_fastapi", False):
            raise ImportError("fastapi is broken")
        APIRouter, Depends, Path, Query, UploadFile, File = "router", "depends", "path", "query", "upload", "file"
        extra = "extra"
    """)
    result = probe(f"""
        import builtins
        try:
            import {target}
            first = None
        except ImportError as exc:
            first = [type(exc).__name__, str(exc)]
        left = sorted(n for n in sys.modules if n.split(".")[0] == "quillmarsh")
        builtins.qm_allow_fastapi = True
        import {target}
        import quillmarsh
        result = {{
            "first": first,
            "left": left,
            "reexported": [quillmarsh.APIRouter, quillmarsh.File, quillmarsh.extra, quillmarsh.__version__],
            "finders": sum(1 for f in sys.meta_path if type(f) is type(quillmarsh.__loader__)),
            "index": sys.meta_path.index(quillmarsh.__loader__),
        }}
    """, path=[fake])
    assert result == {
        "first": ["ImportError", "fastapi is broken"],
        "left": [],
        "reexported": ["router", "file", "extra", "1.8.1"],
        "finders": 1,
        "index": 2,
    }


def test_fastapi_without_a_required_name(tmp_path):
    fake = fake_fastapi(tmp_path, """
        APIRouter, Depends, Path, Query, UploadFile = "router", "depends", "path", "query", "upload"
    """)
    result = probe("""
        def attempt(statement):
            try:
                exec(statement, {})
            except ImportError as exc:
                return [type(exc).__name__, str(exc), exc.name, exc.path]
        result = [attempt("import quillmarsh"), attempt("from fastapi import File"),
                  [n for n in sys.modules if n.startswith("quillmarsh")]]
    """, path=[fake])
    native, interpreter, left = result
    assert native == interpreter
    assert native[1].startswith("cannot import name 'File' from 'fastapi'")
    assert left == []


def test_modules_are_marked_initializing_while_their_statements_run():
    # The interpreter makes a concurrent importer wait for a module whose spec says it is
    # initializing, and names circular imports by it.
    result = probe("""
        seen = {}
        class Recorder:
            def find_spec(self, name, path=None, target=None):
                # The first import of each module's statements.
                module = {"fastapi": "quillmarsh", "pathlib": "quillmarsh.core.path_conf"}.get(name)
                if module in sys.modules and module not in seen:
                    seen[module] = getattr(sys.modules[module].__spec__, "_initializing", False)
                return None
        sys.meta_path.insert(0, Recorder())
        import quillmarsh
        for name in [n for n in sys.modules if n == "pathlib" or n.startswith("pathlib.")]:
            del sys.modules[name]  # path_conf's statements import it again
        import quillmarsh.core.path_conf
        sys.meta_path.pop(0)
        result = [seen, [getattr(sys.modules[m].__spec__, "_initializing", False)
                         for m in ("quillmarsh", "quillmarsh.core.path_conf")]]
    """)
    assert result == [{"quillmarsh": True, "quillmarsh.core.path_conf": True}, [False, False]]


def test_circular_import_from_the_top_package(tmp_path):
    fake = fake_fastapi(tmp_path, """
        import sys
        try:
            from quillmarsh import __version__
        except ImportError as exc:
            sys.circular_message = str(exc)
        APIRouter, Depends, Path, Query, UploadFile, File = "router", "depends", "path", "query", "upload", "file"
    """)
    result = probe("""
        import quillmarsh
        result = sys.circular_message
    """, path=[fake])
    assert result.startswith(
        "cannot import name '__version__' from partially initialized module 'quillmarsh' "
        "(most likely due to a circular import)"
    )


def test_concurrent_imports_while_the_top_package_runs(tmp_path):
    # fastapi blocks until told to go on: meanwhile another thread imports the top package
    # (it has to wait for the complete module) and a submodule (it may proceed).
    fake = fake_fastapi(tmp_path, """
        import builtins
        builtins.qm_started.set()
        if not builtins.qm_go.wait(timeout=30):
            raise RuntimeError("never told to go on")
        APIRouter, Depends, Path, Query, UploadFile, File = "router", "depends", "path", "query", "upload", "file"
    """)
    result = probe("""
        import builtins, importlib, threading, pathlib
        builtins.qm_started, builtins.qm_go = threading.Event(), threading.Event()
        seen = {}
        def load(name, read):
            try:
                seen[name] = read(importlib.import_module(name))
            except BaseException as exc:
                seen[name] = repr(exc)
        first = threading.Thread(target=load, args=("quillmarsh", lambda m: m.__version__))
        first.start()
        assert builtins.qm_started.wait(timeout=30)
        load("quillmarsh.core.path_conf", lambda m: m.BASE_PATH.name)
        second = threading.Thread(target=load, args=("quillmarsh", lambda m: getattr(m, "__version__", None)))
        second.start()
        second.join(timeout=0.5)
        second_waited = second.is_alive()
        builtins.qm_go.set()
        first.join(timeout=30)
        second.join(timeout=30)
        result = [seen, second_waited]
    """, path=[fake])
    assert result == [{"quillmarsh.core.path_conf": "quillmarsh", "quillmarsh": "1.8.1"}, True]


def test_other_errors_of_fastapi_pass_through_unchanged(tmp_path):
    fake = fake_fastapi(tmp_path, """
        class Broken(Exception):
            pass
        raise Broken("not an import error")
    """)
    result = probe("""
        try:
            import quillmarsh
        except Exception as exc:
            result = [type(exc).__module__, type(exc).__name__, str(exc),
                      [n for n in sys.modules if n.startswith("quillmarsh")]]
    """, path=[fake])
    assert result == ["fastapi", "Broken", "not an import error", []]


def test_failed_module_is_removed_and_imported_again():
    result = probe("""
        import quillmarsh
        import pathlib
        saved = sys.modules["pathlib"]
        sys.modules["pathlib"] = None  # `from pathlib import Path` now fails
        try:
            import quillmarsh.core.path_conf
            failure = None
        except ImportError as exc:
            failure = type(exc).__name__
        after_failure = sorted(n for n in sys.modules if n.startswith("quillmarsh"))
        has_attribute = hasattr(sys.modules["quillmarsh.core"], "path_conf")
        sys.modules["pathlib"] = saved
        import quillmarsh.core.path_conf as p
        result = [failure, after_failure, has_attribute, str(p.LOG_DIR) == str(p.BASE_PATH / "log"),
                  sys.modules["quillmarsh.core"].path_conf is p]
    """)
    assert result == ["ModuleNotFoundError", ["quillmarsh", "quillmarsh.core"], False, True, True]


# -- path constants -------------------------------------------------------------------------


def path_constants(env=None, path=()):
    return probe("""
        import pathlib
        import quillmarsh.core.path_conf as p
        names = ["BASE_PATH", "ALEMBIC_VERSION_DIR", "LOG_DIR", "STATIC_DIR", "UPLOAD_DIR", "PLUGIN_DIR", "LOCALE_DIR"]
        result = {
            "order": [n for n in vars(p) if not n.startswith("__")],
            "os": p.os is __import__("os"),
            "Path": p.Path is pathlib.Path,
            "values": {n: [type(getattr(p, n)).__name__, str(getattr(p, n))] for n in names},
        }
    """, env=env, path=path)


def expected_constants(base, static=None, upload=None):
    base = Path(base)
    path_type = type(base).__name__
    static_value = ["str", static] if static else [path_type, str(base / "static")]
    upload_value = ["str", upload] if upload else [path_type, str(Path(static_value[1]) / "upload")]
    return {
        "order": ["os", "Path", "BASE_PATH", "ALEMBIC_VERSION_DIR", "LOG_DIR", "STATIC_DIR", "UPLOAD_DIR",
                  "PLUGIN_DIR", "LOCALE_DIR"],
        "os": True,
        "Path": True,
        "values": {
            "BASE_PATH": [path_type, str(base)],
            "ALEMBIC_VERSION_DIR": [path_type, str(base / "alembic" / "versions")],
            "LOG_DIR": [path_type, str(base / "log")],
            "STATIC_DIR": static_value,
            "UPLOAD_DIR": upload_value,
            "PLUGIN_DIR": [path_type, str(base / "plugin")],
            "LOCALE_DIR": [path_type, str(base / "locale")],
        },
    }


@pytest.mark.parametrize(
    "static, upload",
    [
        (None, None),
        ("", ""),
        ("relative/static", None),
        ("relative/static", ""),
        ("/srv/static", None),
        (None, "/srv/upload"),
        ("", "relative/upload"),
        ("/srv/static", "relative/upload"),
        ("~/static/", "./upload/../x"),
    ],
)
def test_path_constants_with_environment(library_copy, static, upload):
    env = {}
    if static is not None:
        env["STATIC_DIR"] = static
    if upload is not None:
        env["UPLOAD_DIR"] = upload
    result = path_constants(env, path=[library_copy])
    # The package root need not exist: it is computed, never checked.
    assert not (library_copy / "quillmarsh").exists()
    assert result == expected_constants(library_copy.resolve() / "quillmarsh", static, upload)


def test_path_constants_of_the_installed_library():
    assert path_constants() == expected_constants(installed_library().parent.resolve() / "quillmarsh")


def test_module_statements_run_in_a_module_frame_of_the_file():
    # A failing module shows its "<module>" frame in the traceback, as a source module does, and
    # code that looks at its caller while a module runs (pydantic) sees module-level code.
    env = settings_env()
    del env["DATABASE_HOST"]
    proc = run_python("""
        import os, traceback
        try:
            import quillmarsh.core.conf
        except Exception as exc:
            conf = os.path.join("quillmarsh", "core", "conf.py")
            print([e.name for e in traceback.extract_tb(exc.__traceback__) if e.filename.endswith(conf)])
    """, env=env)
    # The module's own frame, then the function it called.
    assert proc.stdout.strip() == "['<module>', 'get_settings']"
