#include "extension/package_finder.h"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "extension/module_table.h"
#include "extension/path_hook.h"
#include "runtime/boundary.h"
#include "runtime/static_type.h"

namespace qm {

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// The finder keeps everything it needs while the interpreter holds the import lock: the
// interpreter calls find_spec and exec_module under that lock, and importing anything there
// can deadlock against a thread that holds a module lock and waits for the import lock.
// These are resolved once, when the finder is installed.
struct PackageFinder {
    PyObject_HEAD
    PyObject *library_dir;     // str
    PyObject *module_spec;     // importlib.machinery.ModuleSpec
    PyObject *namespace_path;  // importlib._bootstrap_external._NamespacePath
    PyObject *path_get_spec;   // importlib.machinery.PathFinder._get_spec
    PyObject *compile;         // builtins.compile, for the code object runpy asks for
};

extern PyTypeObject PackageFinderType;

PackageFinder *as_finder(PyObject *self) { return reinterpret_cast<PackageFinder *>(self); }

// Directory of a package (or the directory holding a module) in the finder's library directory.
std::string directory_of(PackageFinder *finder, std::string_view dotted) {
    return qm::directory_of(PyUnicode_AsUTF8(finder->library_dir), dotted);
}

// __file__ of a row; None for a namespace package.
py::object file_of(PackageFinder *finder, const ModuleRow &row) {
    switch (row.kind) {
        case ModuleKind::namespace_package:
            return py::none();
        case ModuleKind::package:
            return py::str(directory_of(finder, row.name) + kPathSeparator + "__init__" + std::string(kSourceSuffix));
        case ModuleKind::module:
            break;
    }
    return py::str(directory_of(finder, row.name) + std::string(kSourceSuffix));
}

py::object make_spec(PackageFinder *finder, const ModuleRow &row) {
    py::handle self = reinterpret_cast<PyObject *>(finder);
    py::handle module_spec = finder->module_spec;
    py::str name(std::string(row.name));
    py::list path;
    path.append(py::str(directory_of(finder, row.name)));
    if (row.kind == ModuleKind::namespace_package) {
        py::object spec = module_spec(name, self, "is_package"_a = true);
        spec.attr("submodule_search_locations") =
            py::handle(finder->namespace_path)(name, path, py::handle(finder->path_get_spec));
        return spec;
    }
    py::object spec =
        module_spec(name, self, "origin"_a = file_of(finder, row), "is_package"_a = row.kind == ModuleKind::package);
    spec.attr("has_location") = true;
    if (row.kind == ModuleKind::package) spec.attr("submodule_search_locations") = path;
    return spec;
}

const ModuleRow &row_for(py::handle name) {
    const ModuleRow *row = PyUnicode_Check(name.ptr()) ? find_module_row(py::str(name).cast<std::string>()) : nullptr;
    if (!row) {
        PyErr_Format(PyExc_ImportError, "quillmarsh does not serve the module %R", name.ptr());
        throw py::error_already_set();
    }
    return *row;
}

// find_spec(fullname, path=None, target=None)
PyObject *finder_find_spec(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    static const char *kwlist[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", const_cast<char **>(kwlist), &fullname, &path,
                                     &target)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject * {
        const char *name = PyUnicode_AsUTF8(fullname);
        if (!name) return nullptr;
        const ModuleRow *row = find_module_row(name);
        if (!row) Py_RETURN_NONE;
        return make_spec(as_finder(self), *row).release().ptr();
    });
}

PyObject *finder_create_module(PyObject *, PyObject *spec) noexcept {
    return guarded([&]() -> PyObject * {
        py::object name = py::reinterpret_borrow<py::object>(spec).attr("name");
        return PyModule_NewObject(name.ptr());
    });
}

bool run_in_module_frame(PackageFinder *finder, PyObject *module, const char *name);

PyObject *finder_exec_module(PyObject *self, PyObject *module) noexcept {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "exec_module() argument must be a module, not %.200s", Py_TYPE(module)->tp_name);
        return nullptr;
    }
    PyObject *name = PyModule_GetNameObject(module);
    if (!name) return nullptr;
    const char *n = PyUnicode_AsUTF8(name);
    bool ok = n && set_module_attributes(self, module, n) && run_in_module_frame(as_finder(self), module, n);
    Py_DECREF(name);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// The one-line code that hands a namespace to a module's native statements:
// `__loader__.exec_statements(name, globals())`, compiled with the module's file name.
py::object statements_stub(PackageFinder *finder, const ModuleRow &row) {
    py::str name(std::string(row.name));
    std::string stub = "__loader__.exec_statements(" + py::repr(name).cast<std::string>() + ", globals())";
    py::handle compile = finder->compile;
    return compile(stub, file_of(finder, row), "exec");
}

// runpy (`python -m quillmarsh.run`) asks for a code object to run in __main__.
PyObject *finder_get_code(PyObject *self, PyObject *fullname) noexcept {
    return guarded([&]() -> PyObject * {
        const ModuleRow &row = row_for(fullname);
        if (row.kind != ModuleKind::module) Py_RETURN_NONE;
        return statements_stub(as_finder(self), row).release().ptr();
    });
}

// The module's statements run under a "<module>" frame of the module's file, as a source
// module's do: what inspects its caller's frame while a module is executed (pydantic
// telling a module-level model from a local one, tracebacks) sees module-level code.
bool run_in_module_frame(PackageFinder *finder, PyObject *module, const char *name) {
    return guarded([&]() -> bool {
        const ModuleRow *row = find_module_row(name);
        if (!row || !row->statements) return true;
        py::object code = statements_stub(finder, *row);
        PyObject *ns = PyModule_GetDict(module);
        PyObject *result = PyEval_EvalCode(code.ptr(), ns, ns);
        if (!result) return false;
        Py_DECREF(result);
        return true;
    });
}

PyObject *finder_get_source(PyObject *, PyObject *fullname) noexcept {
    return guarded([&]() -> PyObject * {
        row_for(fullname);
        Py_RETURN_NONE;
    });
}

PyObject *finder_is_package(PyObject *, PyObject *fullname) noexcept {
    return guarded([&]() -> PyObject * { return PyBool_FromLong(row_for(fullname).kind != ModuleKind::module); });
}

// exec_statements(name, namespace): the statements of a module run in another namespace
// (the __main__ module of `python -m`).
PyObject *finder_exec_statements(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyUnicode_Check(args[0]) || !PyDict_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "exec_statements(name, namespace)");
        return nullptr;
    }
    return guarded([&]() -> PyObject * {
        const ModuleRow &row = row_for(args[0]);
        if (row.statements) {
            Scope g(py::reinterpret_borrow<py::dict>(args[1]));
            row.statements(g);
        }
        Py_RETURN_NONE;
    });
}

PyObject *finder_repr(PyObject *) noexcept { return PyUnicode_FromString("<quillmarsh package finder>"); }

int finder_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto *f = as_finder(self);
    Py_VISIT(f->library_dir);
    Py_VISIT(f->module_spec);
    Py_VISIT(f->namespace_path);
    Py_VISIT(f->path_get_spec);
    Py_VISIT(f->compile);
    return 0;
}

int finder_clear(PyObject *self) noexcept {
    auto *f = as_finder(self);
    Py_CLEAR(f->library_dir);
    Py_CLEAR(f->module_spec);
    Py_CLEAR(f->namespace_path);
    Py_CLEAR(f->path_get_spec);
    Py_CLEAR(f->compile);
    return 0;
}

void finder_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    finder_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_VARARGS | METH_KEYWORDS, "Spec of a module of the package, or None."},
    {"create_module", finder_create_module, METH_O, "An empty module for the spec."},
    {"exec_module", finder_exec_module, METH_O, "Sets the module's attributes and runs its statements."},
    {"get_code", finder_get_code, METH_O, "Code that runs the module's statements in the calling namespace."},
    {"get_source", finder_get_source, METH_O, "None: the modules have no source text."},
    {"is_package", finder_is_package, METH_O, "Whether the module is a package."},
    {"exec_statements", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_exec_statements)),
     METH_FASTCALL, "Runs a module's statements in the given namespace."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject PackageFinderType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "quillmarsh.PackageFinder";
    t.tp_basicsize = sizeof(PackageFinder);
    t.tp_dealloc = finder_dealloc;
    t.tp_repr = finder_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = finder_traverse;
    t.tp_clear = finder_clear;
    t.tp_methods = finder_methods;
    return t;
}();

// The attribute `dotted` ("a.b.c") of the imported module `module`.
py::object resolve(const char *module, const char *dotted) {
    py::object v = py::module_::import(module);
    std::string_view rest(dotted);
    while (!rest.empty()) {
        size_t dot = rest.find('.');
        v = v.attr(py::str(std::string(rest.substr(0, dot))));
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return v;
}

// The finder of this interpreter already on sys.meta_path (borrowed), or NULL.
PyObject *installed_finder(PyObject *meta_path) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path); ++i) {
        PyObject *item = PyList_GET_ITEM(meta_path, i);
        if (Py_TYPE(item) == &PackageFinderType) return item;
    }
    return nullptr;
}

}  // namespace

PyObject *install_package_finder(const std::string &dir) {
    if (PyType_Ready(&PackageFinderType) < 0) return nullptr;
    PyObject *meta_path = PySys_GetObject("meta_path");  // borrowed
    if (!meta_path || !PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_ImportError, "sys.meta_path must be a list");
        return nullptr;
    }
    // The state lives with the interpreter: a finder already on this interpreter's
    // sys.meta_path is reused, and a re-initialised interpreter gets a new one.
    if (PyObject *existing = installed_finder(meta_path)) return existing;
    return guarded([&]() -> PyObject * {
        auto *finder = PyObject_GC_New(PackageFinder, &PackageFinderType);
        if (!finder) return nullptr;
        finder->library_dir = finder->module_spec = finder->namespace_path = finder->path_get_spec =
            finder->compile = nullptr;
        py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(finder));
        PyObject_GC_Track(self.ptr());
        finder->library_dir = py::str(dir).release().ptr();
        finder->module_spec = resolve("importlib.machinery", "ModuleSpec").release().ptr();
        finder->namespace_path = resolve("importlib._bootstrap_external", "_NamespacePath").release().ptr();
        finder->path_get_spec = resolve("importlib.machinery", "PathFinder._get_spec").release().ptr();
        finder->compile = resolve("builtins", "compile").release().ptr();
        Py_ssize_t at = PyList_GET_SIZE(meta_path) < 2 ? PyList_GET_SIZE(meta_path) : 2;
        if (PyList_Insert(meta_path, at, self.ptr()) < 0) throw py::error_already_set();
        if (!install_path_hook(self.ptr(), dir)) throw py::error_already_set();
        return self.ptr();  // borrowed: sys.meta_path holds it
    });
}

bool set_module_attributes(PyObject *finder_obj, PyObject *module, const char *name) {
    return guarded([&]() -> bool {
        const ModuleRow *row = find_module_row(name);
        if (!row) {
            PyErr_Format(PyExc_ImportError, "quillmarsh does not serve the module '%s'", name);
            return false;
        }
        PackageFinder *finder = as_finder(finder_obj);
        py::object m = py::reinterpret_borrow<py::object>(module);
        py::handle self = finder_obj;
        std::string dotted(row->name);
        std::string parent = row->kind == ModuleKind::module ? dotted.substr(0, dotted.rfind('.')) : dotted;
        // The interpreter gives a submodule the spec this finder made (and marks it as
        // initialising while the statements run); the top package gets one in place of the
        // library's, marked the same way until its execution step ends.
        py::object spec = py::getattr(m, "__spec__", py::none());
        bool own_spec = !spec.is_none() && py::object(spec.attr("loader")).is(self);
        if (row->kind == ModuleKind::package && !own_spec) {
            // The top package got its __path__ when it was created, before any other thread
            // could see it in sys.modules.
            py::object path = py::getattr(m, "__path__", py::none());
            if (!py::isinstance<py::list>(path)) {
                py::list fresh;
                fresh.append(py::str(directory_of(finder, row->name)));
                m.attr("__path__") = fresh;
            }
        } else if (row->kind == ModuleKind::package) {
            m.attr("__path__") = spec.attr("submodule_search_locations");
        }
        if (!own_spec) {
            spec = make_spec(finder, *row);
            if (row->kind == ModuleKind::package) spec.attr("submodule_search_locations") = m.attr("__path__");
            spec.attr("_initializing") = true;
        }
        m.attr("__name__") = py::str(dotted);
        m.attr("__package__") = py::str(parent);
        m.attr("__loader__") = self;
        m.attr("__spec__") = spec;
        m.attr("__doc__") = py::none();
        if (row->kind != ModuleKind::namespace_package) {
            m.attr("__file__") = file_of(finder, *row);
            m.attr("__cached__") = py::none();
        }
        if (row->kind == ModuleKind::namespace_package) m.attr("__path__") = spec.attr("submodule_search_locations");
        if (!py::hasattr(m, "__builtins__")) {
            m.attr("__builtins__") = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
        }
        return true;
    });
}

bool run_module_statements(PyObject *module, const char *name) {
    return guarded([&]() -> bool {
        const ModuleRow *row = find_module_row(name);
        if (row && row->statements) {
            Scope g(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module)));
            row->statements(g);
        }
        return true;
    });
}

}  // namespace qm
