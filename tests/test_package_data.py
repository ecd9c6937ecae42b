"""Package data: the files beside the library in the package root (the locale files, and any
file a user puts into the package's directories) read through importlib.resources,
pkgutil.get_data and the loader's resource reader, as a source package's files are read.

Each view is taken in a fresh interpreter, once of a copy of the library and once of a source
twin holding the same data files, and the two must agree.
"""

import importlib.machinery
import json
import os
import shutil
import textwrap
from pathlib import Path

import pytest

from conftest import run_python, settings_env


def installed_library():
    spec = importlib.machinery.PathFinder.find_spec("quillmarsh")
    assert spec is not None and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), spec
    return Path(spec.origin)


INSTALLED_LOCALE = installed_library().parent / "quillmarsh" / "locale"

# Data files beside the package (relative to the directory that holds it): in the package root,
# in a package and in a namespace package with a directory, and one outside the package.
DATA_FILES = {
    "quillmarsh/notes.txt": "top notes\n",
    "quillmarsh/app/app.txt": "app data\n",
    "quillmarsh/core/core.txt": "core data\n",
    "outside.txt": "outside the package\n",
    # A second portion of the namespace package quillmarsh.core, appended to quillmarsh.__path__.
    "portion/core/portion.txt": "second portion\n",
}

# The source twin's modules (empty): the package, a package, a namespace package with a module.
TWIN_MODULES = ["quillmarsh/__init__.py", "quillmarsh/app/__init__.py", "quillmarsh/core/path_conf.py"]


def write_files(directory, files):
    for relative, text in files.items():
        path = directory / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def with_locale(directory):
    shutil.copytree(INSTALLED_LOCALE, directory / "quillmarsh" / "locale")
    return directory


@pytest.fixture
def library_copy(tmp_path):
    """A copy of the library with the installed locale files in its package root."""
    d = tmp_path / "lib"
    d.mkdir()
    shutil.copy2(installed_library(), d)
    return with_locale(d)


@pytest.fixture
def twin(tmp_path):
    """A source package `quillmarsh` with the same package root as the library copy."""
    d = tmp_path / "twin"
    write_files(d, dict.fromkeys(TWIN_MODULES, ""))
    return with_locale(d)


def run_view(directory, code):
    """Runs `code` with `directory` first on sys.path and in it; the code sets `result`."""
    prologue = f"import json, sys\nsys.path.insert(0, {str(directory)!r})\n"
    env = settings_env(PYTHONDONTWRITEBYTECODE="1")
    proc = run_python(prologue + textwrap.dedent(code) + "\nprint(json.dumps(result))\n", env=env, cwd=directory)
    return json.loads(proc.stdout.strip().splitlines()[-1])


# What importlib.resources, pkgutil.get_data, the loader's get_data and its resource reader
# give. Paths are shown relative to the directory holding the package; an exception by its
# type. The library's directories hold no module files, so listings leave source files out.
VIEW = """
import importlib, importlib.resources as resources, json, os, pathlib, pkgutil, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # the older resources functions, 3.11 and 3.12
try:
    from importlib.resources.abc import TraversableResources
except ImportError:
    from importlib.abc import TraversableResources
import quillmarsh, quillmarsh.app, quillmarsh.core, quillmarsh.core.path_conf
base = os.path.dirname(quillmarsh.__path__[0])

def show(value):
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, (bool, type(None), list)):
        return value
    return str(value).replace(base, "<base>").replace(os.sep, "/")

def attempt(f):
    try:
        return show(f())
    except Exception as exc:
        return ["raised", type(exc).__name__]

def names(traversable):
    return sorted(p.name for p in traversable.iterdir() if not p.name.endswith(".py"))

root = resources.files("quillmarsh")
loader = quillmarsh.__spec__.loader
reader = loader.get_resource_reader("quillmarsh")
notes = os.path.join(quillmarsh.__path__[0], "notes.txt")
result = {
    "files": [type(root).__name__, show(root), names(root), names(root / "locale")],
    "read": {name: (root / "locale" / name).read_text(encoding="utf-8") for name in names(root / "locale")},
    "read_parts": attempt(lambda: root.joinpath("locale/en-US.json").read_bytes()),
    "missing": attempt(lambda: (root / "locale" / "nope.json").read_bytes()),
    "outside": attempt(lambda: (root / ".." / "outside.txt").read_text()),
    "as_file": attempt(lambda: resources.as_file(root / "notes.txt").__enter__()),
    "functions": [
        attempt(lambda: resources.read_binary("quillmarsh", "notes.txt")),
        attempt(lambda: resources.open_text("quillmarsh", "notes.txt").read()),
        attempt(lambda: resources.is_resource("quillmarsh", "notes.txt")),
        attempt(lambda: resources.is_resource("quillmarsh", "locale")),
        attempt(lambda: resources.path("quillmarsh", "notes.txt").__enter__()),
        attempt(lambda: resources.read_binary("quillmarsh", "nope.txt")),
    ],
    "get_data": [
        attempt(lambda: pkgutil.get_data("quillmarsh", "locale/en-US.json")),
        attempt(lambda: pkgutil.get_data("quillmarsh", "notes.txt")),
        attempt(lambda: pkgutil.get_data("quillmarsh", "nope.txt")),
        attempt(lambda: pkgutil.get_data("quillmarsh", "../outside.txt")),
        attempt(lambda: pkgutil.get_data("quillmarsh", "locale")),
        attempt(lambda: pkgutil.get_data("quillmarsh.app", "app.txt")),
        attempt(lambda: pkgutil.get_data("quillmarsh.core.path_conf", "core.txt")),
    ],
    "loader_get_data": [
        attempt(lambda: loader.get_data(notes)),
        attempt(lambda: loader.get_data(pathlib.Path(notes))),
        attempt(lambda: loader.get_data(notes + ".missing")),
        attempt(lambda: loader.get_data(os.path.dirname(notes))),
        attempt(lambda: loader.get_data(None)),
    ],
    "reader": [
        type(reader).__name__,
        isinstance(reader, TraversableResources),
        show(reader.files()),
        attempt(lambda: reader.resource_path("notes.txt")),
        attempt(lambda: reader.open_resource("notes.txt").read()),
        attempt(lambda: reader.open_resource("nope.txt")),
        attempt(lambda: reader.is_resource("notes.txt")),
        attempt(lambda: reader.is_resource("locale")),
        # The source twin's package root also holds its __init__.py.
        sorted(set(reader.contents()) - {"__init__.py"}),
        attempt(lambda: loader.get_resource_reader("quillmarsh.nope")),
    ],
    "package": [show(resources.files("quillmarsh.app")),
                attempt(lambda: resources.files(quillmarsh.app).joinpath("app.txt").read_text())],
    # From 3.12 on a module's files are those of its directory; before, a TypeError.
    "module": attempt(lambda: resources.files("quillmarsh.core.path_conf")),
    "namespace": [type(resources.files("quillmarsh.core")).__name__, names(resources.files("quillmarsh.core")),
                  attempt(lambda: resources.files("quillmarsh.core").joinpath("core.txt").read_text())],
}
quillmarsh.__path__.append(os.path.abspath("portion"))
portion = resources.files("quillmarsh.core")
result["portion"] = [names(portion), attempt(lambda: portion.joinpath("portion.txt").read_text())]
"""


def test_package_data_reads_as_in_a_source_package(library_copy, twin):
    write_files(library_copy, DATA_FILES)
    write_files(twin, DATA_FILES)
    library, source = run_view(library_copy, VIEW), run_view(twin, VIEW)
    assert library == source
    # What both show, in brief.
    assert library["files"][1:] == ["<base>/quillmarsh", ["app", "core", "locale", "notes.txt"],
                                    ["en-US.json", "zh-CN.json"]]
    assert library["read_parts"] == (INSTALLED_LOCALE / "en-US.json").read_text(encoding="utf-8")
    assert library["missing"] == ["raised", "FileNotFoundError"]
    assert library["outside"] == "outside the package\n"
    assert library["get_data"][2:5] == [["raised", "FileNotFoundError"], "outside the package\n",
                                        ["raised", "IsADirectoryError"]]
    assert library["namespace"][1:] == [["core.txt"], "core data\n"]
    assert library["portion"] == [["core.txt", "portion.txt"], "second portion\n"]


def test_installed_locale_files_read_through_the_standard_apis():
    # The installed library, as every interpreter finds it: each locale file of the package root.
    result = run_view(installed_library().parent, """
        import importlib.resources, json, pkgutil
        names = sorted(p.name for p in importlib.resources.files("quillmarsh").joinpath("locale").iterdir())
        result = {name: [importlib.resources.files("quillmarsh").joinpath("locale", name).read_text(encoding="utf-8"),
                         pkgutil.get_data("quillmarsh", "locale/" + name).decode("utf-8")] for name in names}
    """)
    expected = {p.name: p.read_text(encoding="utf-8") for p in INSTALLED_LOCALE.iterdir()}
    assert sorted(result) == sorted(expected) and "en-US.json" in result
    assert result == {name: [text, text] for name, text in expected.items()}
    assert json.loads(result["en-US.json"][0])


def test_namespace_package_without_a_directory_reads_like_one_whose_directory_is_gone(library_copy, tmp_path):
    # quillmarsh.core has no directory beside the library copy. The interpreter's own reader
    # for namespace packages decides; it meets a namespace package whose directory was removed
    # after the import the same way.
    interpreter = tmp_path / "interpreter"
    (interpreter / "qm_gone").mkdir(parents=True)
    code = """
        import importlib, importlib.resources, shutil
        m = importlib.import_module(NAME)
        if NAME == "qm_gone":
            shutil.rmtree(m.__path__[0])
        try:
            importlib.resources.files(NAME).joinpath("x").read_bytes()
            result = None
        except Exception as exc:
            result = type(exc).__name__
    """
    library = run_view(library_copy, "NAME = 'quillmarsh.core'\n" + textwrap.dedent(code))
    own = run_view(interpreter, "NAME = 'qm_gone'\n" + textwrap.dedent(code))
    assert library == own and library is not None


def test_repeated_reads_keep_nothing(library_copy):
    write_files(library_copy, DATA_FILES)
    result = run_view(library_copy, """
        import gc, importlib.resources, os, pkgutil
        import quillmarsh, quillmarsh.core
        loader = quillmarsh.__loader__
        notes = os.path.join(quillmarsh.__path__[0], "notes.txt")
        missing = notes + ".missing"

        def fails(call, *args):
            try:
                call(*args)
            except (OSError, ImportError, TypeError):
                return
            raise AssertionError("no error")

        page = os.sysconf("SC_PAGE_SIZE")
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page

        cases = {
            "file reader": (lambda: loader.get_resource_reader("quillmarsh"), []),
            "namespace reader": (lambda: loader.get_resource_reader("quillmarsh.core"), [quillmarsh.core.__path__]),
            "unknown reader": (lambda: fails(loader.get_resource_reader, "quillmarsh.nope"), []),
            "get_data": (lambda: loader.get_data(notes), [notes]),
            "get_data missing": (lambda: fails(loader.get_data, missing), [missing]),
            "get_data not a path": (lambda: fails(loader.get_data, None), []),
        }
        result = {}
        for name, (call, objects) in cases.items():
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
