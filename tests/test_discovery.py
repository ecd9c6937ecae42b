"""The package as tools that list modules by directory see it (pkgutil.iter_modules and
walk_packages, pydoc): the same as a pure-Python package with the same files, and
`python -m quillmarsh`.

Each view is taken in a fresh interpreter, once of the library and once of a twin made of
empty source files laid out like the package, and the two must agree.
"""

import importlib.machinery
import json
import shutil
import subprocess
import sys

import pytest

from conftest import run_python, settings_env

# The package tree: every module with its kind.
TREE = {
    "quillmarsh": "package",
    "quillmarsh.app": "package",
    "quillmarsh.app.router": "module",
    "quillmarsh.app.task": "package",
    "quillmarsh.app.task.api": "namespace",
    "quillmarsh.app.task.api.demo": "namespace",
    "quillmarsh.app.task.api.demo.demo": "module",
    "quillmarsh.app.task.api.router": "module",
    "quillmarsh.cli": "module",
    "quillmarsh.common": "namespace",
    "quillmarsh.common.exception": "package",
    "quillmarsh.common.exception.errors": "module",
    "quillmarsh.common.exception.exception_handler": "module",
    "quillmarsh.common.i18n": "module",
    "quillmarsh.common.response": "package",
    "quillmarsh.common.response.response_code": "module",
    "quillmarsh.core": "namespace",
    "quillmarsh.core.conf": "module",
    "quillmarsh.core.path_conf": "module",
    "quillmarsh.core.registrar": "module",
    "quillmarsh.main": "module",
    "quillmarsh.plugin": "namespace",
    "quillmarsh.plugin.tools": "module",
    "quillmarsh.run": "module",
    "quillmarsh.utils": "package",
    "quillmarsh.utils.console": "module",
    "quillmarsh.utils.demo_site": "module",
}
PACKAGES = [name for name, kind in TREE.items() if kind != "module"]

# Files a user may put into the package's directories: new modules and packages are listed
# and imported from disk; a file named like a module of the library changes neither.
USER_FILES = {
    "quillmarsh/extra.py": "VALUE = 'top extra'\n",
    "quillmarsh/core/extra.py": "VALUE = 'core extra'\n",
    "quillmarsh/newpkg/__init__.py": "",
    "quillmarsh/newpkg/inner.py": "VALUE = 'inner'\n",
    "quillmarsh/core/loose/module.py": "",
    "quillmarsh/app/task/api/demo/notes.txt": "",
    "quillmarsh/cli.py": "raise SystemExit('file on disk imported')\n",
}

# What the views are: listings, specs from the finders pkgutil hands out, the namespace
# packages' search paths after the caches are invalidated and with a second portion, and the
# error for a missing module.
VIEW = """
import importlib, importlib.machinery, json, os, pkgutil, sys
if PRECACHE:
    # A finder cached for the package root before the package is imported.
    spec = importlib.machinery.PathFinder.find_spec("quillmarsh")
    root_dir = (spec.submodule_search_locations or [os.path.join(os.path.dirname(spec.origin), "quillmarsh")])[0]
    pkgutil.get_importer(root_dir)
import quillmarsh
base = os.path.dirname(quillmarsh.__path__[0])
show = lambda p: p.replace(base, "<base>").replace(os.sep, "/")
listings = {}
for package in PACKAGES:
    m = importlib.import_module(package)
    listings[package] = [[i.name, i.ispkg] for i in pkgutil.iter_modules(m.__path__)]
walk, specs = [], []
for info in pkgutil.walk_packages(quillmarsh.__path__, "quillmarsh."):
    walk.append([info.name, info.ispkg])
    spec = info.module_finder.find_spec(info.name)
    specs.append([spec.name, spec.submodule_search_locations is not None, spec.loader is None])
user = {}
for name in ("quillmarsh.extra", "quillmarsh.core.extra", "quillmarsh.newpkg.inner"):
    try:
        user[name] = importlib.import_module(name).VALUE
    except ImportError as exc:
        user[name] = str(exc)
importlib.invalidate_caches()
namespace_paths = {p: [show(d) for d in importlib.import_module(p).__path__]
                   for p in PACKAGES if TREE[p] == "namespace"}
# A second portion of a namespace package, in another directory of the parent's __path__.
quillmarsh.__path__.append(os.path.abspath("portion"))
import quillmarsh.core.extra2
portion = [quillmarsh.core.extra2.VALUE, list(quillmarsh.core.__path__) ==
           [os.path.join(quillmarsh.__path__[0], "core"), os.path.abspath(os.path.join("portion", "core"))]]
try:
    import quillmarsh.core.nope
except ImportError as exc:
    missing = [type(exc).__name__, str(exc)]
print(json.dumps({"listings": listings, "walk": walk, "specs": specs, "user": user,
                  "namespace_paths": namespace_paths, "portion": portion, "missing": missing}))
"""


def view(directory, *, precache=False):
    """The view of the package found in `directory` (put at the front of sys.path)."""
    prologue = f"import sys\nsys.path.insert(0, {str(directory)!r})\nPACKAGES = {PACKAGES!r}\nTREE = {TREE!r}\n"
    prologue += f"PRECACHE = {precache!r}\n"
    write_files(directory, {"portion/core/extra2.py": "VALUE = 'second portion'\n"})
    proc = run_python(prologue + VIEW, env=settings_env(), cwd=directory)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def installed_library():
    spec = importlib.machinery.PathFinder.find_spec("quillmarsh")
    assert spec is not None and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), spec
    return spec.origin


def write_files(directory, files):
    for relative, text in files.items():
        path = directory / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.fixture
def twin(tmp_path):
    """A directory holding a pure-Python package `quillmarsh` of empty files, laid out like the library's."""
    d = tmp_path / "twin"
    for name, kind in TREE.items():
        path = d.joinpath(*name.split("."))
        if kind == "module":
            path.parent.mkdir(parents=True, exist_ok=True)
            path.with_name(path.name + ".py").write_text("")
        else:
            path.mkdir(parents=True, exist_ok=True)
            if kind == "package":
                (path / "__init__.py").write_text("")
    return d


@pytest.fixture
def library_copy(tmp_path):
    """A directory holding a copy of the library and nothing else."""
    d = tmp_path / "lib"
    d.mkdir()
    shutil.copy2(installed_library(), d)
    return d


@pytest.fixture(scope="module")
def installed_view(tmp_path_factory):
    return view(tmp_path_factory.mktemp("cwd"))


# -- listings of the installed library -------------------------------------------------------

@pytest.mark.parametrize(
    "package, listing",
    [
        ("quillmarsh", [["app", True], ["cli", False], ["main", False], ["run", False], ["utils", True]]),
        ("quillmarsh.app", [["router", False], ["task", True]]),
        # A namespace package is a directory without an initialisation module: pkgutil lists
        # none, as it lists no such directory on disk.
        ("quillmarsh.app.task", []),
        ("quillmarsh.app.task.api", [["router", False]]),
        ("quillmarsh.app.task.api.demo", [["demo", False]]),
        ("quillmarsh.common", [["exception", True], ["i18n", False], ["response", True]]),
        ("quillmarsh.common.exception", [["errors", False], ["exception_handler", False]]),
        ("quillmarsh.common.response", [["response_code", False]]),
        ("quillmarsh.core", [["conf", False], ["path_conf", False], ["registrar", False]]),
        ("quillmarsh.plugin", [["tools", False]]),
        ("quillmarsh.utils", [["console", False], ["demo_site", False]]),
    ],
)
def test_iter_modules_of_each_package(installed_view, package, listing):
    assert installed_view["listings"][package] == listing


def test_walk_packages_of_the_installed_library(installed_view):
    # The walk enters the packages that have an initialisation module, as on disk.
    assert installed_view["walk"] == [
        ["quillmarsh.app", True],
        ["quillmarsh.app.router", False],
        ["quillmarsh.app.task", True],
        ["quillmarsh.cli", False],
        ["quillmarsh.main", False],
        ["quillmarsh.run", False],
        ["quillmarsh.utils", True],
        ["quillmarsh.utils.console", False],
        ["quillmarsh.utils.demo_site", False],
    ]
    assert installed_view["portion"] == ["second portion", True]
    assert installed_view["missing"] == ["ModuleNotFoundError", "No module named 'quillmarsh.core.nope'"]


# -- the library against its pure-Python twin ------------------------------------------------

@pytest.mark.parametrize(
    "where, user_files, precache",
    [
        ("installed", False, False),
        ("installed", False, True),
        # The package root need not exist beside the library.
        ("copy", False, False),
        ("copy", True, False),
        ("copy", True, True),
    ],
)
def test_library_looks_like_its_pure_python_twin(twin, library_copy, tmp_path, where, user_files, precache):
    if user_files:
        write_files(library_copy, USER_FILES)
        write_files(twin, {k: v for k, v in USER_FILES.items() if k != "quillmarsh/cli.py"})
    directory = library_copy if where == "copy" else tmp_path
    library, pure = view(directory, precache=precache), view(twin, precache=precache)
    assert library == pure
    if user_files:
        assert library["user"] == {"quillmarsh.extra": "top extra", "quillmarsh.core.extra": "core extra",
                                   "quillmarsh.newpkg.inner": "inner"}
        assert ["quillmarsh.newpkg.inner", False] in library["walk"]


# -- python -m ----------------------------------------------------------------------------------

@pytest.mark.xfail(
    strict=True,
    reason="runpy takes the spec of the library file (not a package, no code object) before the library "
           "is loaded; only an initialisation file inside the package root would change that",
)
def test_running_the_package_as_a_program(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "quillmarsh"], env=settings_env(), cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr.strip() == (f"{sys.executable}: No module named quillmarsh.__main__; "
                                   "'quillmarsh' is a package and cannot be directly executed")
