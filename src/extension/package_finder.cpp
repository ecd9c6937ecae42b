#include "extension/package_finder.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "extension/module_table.h"
#include "extension/path_hook.h"
#include "runtime/boundary.h"
#include "runtime/saved_error.h"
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
    PyObject *library_dir;       // str
    PyObject *module_spec;       // importlib.machinery.ModuleSpec
    PyObject *namespace_path;    // importlib._bootstrap_external._NamespacePath
    PyObject *path_get_spec;     // importlib.machinery.PathFinder._get_spec
    PyObject *compile;           // builtins.compile, for the code object runpy asks for
    PyObject *file_reader;       // importlib.readers.FileReader
    PyObject *namespace_reader;  // importlib.readers.NamespaceReader
    PyObject *simple_namespace;  // types.SimpleNamespace: the `path` a FileReader reads
    PyObject *weakreflist;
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

// The row for a module name, or nullptr (also for a name that is no str or no UTF-8).
const ModuleRow *row_named(PyObject *name) {
    if (!PyUnicode_Check(name)) return nullptr;
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    return find_module_row(std::string_view(text, static_cast<size_t>(size)));
}

const ModuleRow &row_for(py::handle name) {
    const ModuleRow *row = PyUnicode_Check(name.ptr()) ? find_module_row(py::str(name).cast<std::string>()) : nullptr;
    if (!row) {
        PyErr_Format(PyExc_ImportError, "quillmarsh does not serve the module %R", name.ptr());
        throw py::error_already_set();
    }
    return *row;
}

// Whether the import system searches the library's directory of the package `parent` first.
// `path` is what it hands a finder for a submodule: the parent's __path__. The finder answers
// only then; a parent imported from elsewhere (a source package of the same name) or a
// __path__ with another directory in front is left to the path finder, which searches the
// entries in order and comes to the library's directories through the path hook. 1 yes, 0
// no, -1 with an error set.
int searches_library_first(PackageFinder *finder, PyObject *path, std::string_view parent) {
    if (path == Py_None) return 0;
    PyObject *first;
    if (PyList_Check(path)) {
        if (PyList_GET_SIZE(path) == 0) return 0;
        first = Py_NewRef(PyList_GET_ITEM(path, 0));
    } else {
        // A namespace package's path brings itself up to date when iterated, as it does for
        // the path finder.
        PyObject *entries = PyObject_GetIter(path);
        if (!entries) return -1;
        first = PyIter_Next(entries);
        Py_DECREF(entries);
        if (!first) return PyErr_Occurred() ? -1 : 0;
    }
    int result = 0;
    if (PyUnicode_Check(first)) {
        std::string dir = directory_of(finder, parent);
        PyObject *expected = PyUnicode_FromStringAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size()));
        if (!expected) {
            result = -1;
        } else {
            int order = PyUnicode_Compare(first, expected);
            result = order == -1 && PyErr_Occurred() ? -1 : order == 0;
            Py_DECREF(expected);
        }
    }
    Py_DECREF(first);
    return result;
}

// The top package is found by the path search, as a source package is: the library file in
// the first directory of sys.path that holds a `quillmarsh` (or a source package before it),
// loaded by the interpreter's loader for extension modules, whose creation and execution steps
// make it the package. Only importlib.reload of the package this finder completed is answered
// here (the search hands over the module as `target`): the interpreter runs an extension
// module's execution step once per module object, so through the path search a reload would
// run no statements.
bool reloads_own_module(PyObject *self, py::handle target) {
    if (target.is_none()) return false;
    py::object spec = py::getattr(target, "__spec__", py::none());
    return !spec.is_none() && py::getattr(spec, "loader", py::none()).is(py::handle(self));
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
        size_t dot = row->name.rfind('.');
        int ours = dot == std::string_view::npos
                       ? int(reloads_own_module(self, target))
                       : searches_library_first(as_finder(self), path, row->name.substr(0, dot));
        if (ours < 0) return nullptr;
        if (!ours) Py_RETURN_NONE;
        return make_spec(as_finder(self), *row).release().ptr();
    });
}

PyObject *finder_create_module(PyObject *, PyObject *spec) noexcept {
    return guarded([&]() -> PyObject * {
        py::object name = py::reinterpret_borrow<py::object>(spec).attr("name");
        py::object module = py::reinterpret_steal<py::object>(PyModule_NewObject(name.ptr()));
        if (!module) throw py::error_already_set();
        // A namespace package's __file__ is None, in the place the interpreter puts it for its
        // own: after __spec__, before the __path__ it sets next.
        const ModuleRow *row = row_named(name.ptr());
        if (row && row->kind == ModuleKind::namespace_package) module.attr("__file__") = py::none();
        return module.release().ptr();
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

// The search path of a namespace package of the table: the one its module holds when this
// finder loaded it (it follows the parent's __path__), else a new one.
py::object namespace_path_of(PackageFinder *finder, const ModuleRow &row) {
    py::str name(std::string(row.name));
    py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(name.ptr()));
    if (!module && PyErr_Occurred()) throw py::error_already_set();
    if (module) {
        py::handle self = reinterpret_cast<PyObject *>(finder);
        py::object spec = py::getattr(module, "__spec__", py::none());
        if (!spec.is_none() && py::getattr(spec, "loader", py::none()).is(self)) {
            py::object path = py::getattr(spec, "submodule_search_locations", py::none());
            if (!path.is_none()) return path;
        }
    }
    return make_spec(finder, row).attr("submodule_search_locations");
}

// get_resource_reader(fullname): what importlib.resources reads a module's files through.
// As the interpreter's loaders give it: a file reader over the directory of the module's file
// for a package or module, the namespace reader over the search path for a namespace package.
PyObject *finder_get_resource_reader(PyObject *self, PyObject *fullname) noexcept {
    return guarded([&]() -> PyObject * {
        const ModuleRow &row = row_for(fullname);
        PackageFinder *finder = as_finder(self);
        if (row.kind == ModuleKind::namespace_package) {
            return py::handle(finder->namespace_reader)(namespace_path_of(finder, row)).release().ptr();
        }
        py::object location = py::handle(finder->simple_namespace)("path"_a = file_of(finder, row));
        return py::handle(finder->file_reader)(location).release().ptr();
    });
}

// get_data(path): the bytes of a file, read as the interpreter's loader for source files reads
// them (io.open_code on str(path)); OSError (FileNotFoundError, IsADirectoryError, ...) as it
// raises them. pkgutil.get_data reads a package's data files through it.
PyObject *finder_get_data(PyObject *, PyObject *path) noexcept {
    PyObject *text = PyObject_Str(path);
    if (!text) return nullptr;
    PyObject *file = PyFile_OpenCodeObject(text);
    Py_DECREF(text);
    if (!file) return nullptr;
    PyObject *data = PyObject_CallMethod(file, "read", nullptr);
    {
        // The file is closed whatever the read gave; an error of the read wins.
        SavedError pending;
        PyObject *closed = PyObject_CallMethod(file, "close", nullptr);
        if (closed) {
            Py_DECREF(closed);
        } else if (pending.value()) {
            PyErr_Clear();
        } else {
            Py_CLEAR(data);  // the error of the close stays pending
        }
    }
    Py_DECREF(file);
    return data;
}

// Pickling (a module's __spec__ holds the finder) refers to the finder by where it is found,
// quillmarsh.__loader__, as classes are pickled; unpickling gives the finder installed in the
// unpickling interpreter. Copies (copy.deepcopy of a spec) are the finder itself.
PyObject *finder_reduce(PyObject *, PyObject *) noexcept { return PyUnicode_FromString("__loader__"); }

// The module pickling names for the finder: the top package, where __loader__ holds it.
PyObject *finder_module(PyObject *, void *) noexcept { return PyUnicode_FromString("quillmarsh"); }

PyObject *finder_repr(PyObject *) noexcept { return PyUnicode_FromString("<quillmarsh package finder>"); }

int finder_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto *f = as_finder(self);
    Py_VISIT(f->library_dir);
    Py_VISIT(f->module_spec);
    Py_VISIT(f->namespace_path);
    Py_VISIT(f->path_get_spec);
    Py_VISIT(f->compile);
    Py_VISIT(f->file_reader);
    Py_VISIT(f->namespace_reader);
    Py_VISIT(f->simple_namespace);
    return 0;
}

int finder_clear(PyObject *self) noexcept {
    auto *f = as_finder(self);
    Py_CLEAR(f->library_dir);
    Py_CLEAR(f->module_spec);
    Py_CLEAR(f->namespace_path);
    Py_CLEAR(f->path_get_spec);
    Py_CLEAR(f->compile);
    Py_CLEAR(f->file_reader);
    Py_CLEAR(f->namespace_reader);
    Py_CLEAR(f->simple_namespace);
    return 0;
}

void finder_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    if (as_finder(self)->weakreflist) PyObject_ClearWeakRefs(self);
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
    {"get_resource_reader", finder_get_resource_reader, METH_O, "The reader of the module's package data."},
    {"get_data", finder_get_data, METH_O, "The bytes of the file at the given path."},
    {"__reduce__", finder_reduce, METH_NOARGS, "Pickled by reference to quillmarsh.__loader__."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef finder_getset[] = {
    {"__module__", finder_module, nullptr, "The module pickling names for the finder.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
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
    t.tp_getset = finder_getset;
    t.tp_weaklistoffset = offsetof(PackageFinder, weakreflist);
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
            finder->compile = finder->file_reader = finder->namespace_reader = finder->simple_namespace =
                finder->weakreflist = nullptr;
        py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(finder));
        PyObject_GC_Track(self.ptr());
        finder->library_dir = py::str(dir).release().ptr();
        finder->module_spec = resolve("importlib.machinery", "ModuleSpec").release().ptr();
        finder->namespace_path = resolve("importlib._bootstrap_external", "_NamespacePath").release().ptr();
        finder->path_get_spec = resolve("importlib.machinery", "PathFinder._get_spec").release().ptr();
        finder->compile = resolve("builtins", "compile").release().ptr();
        // The readers the interpreter's own loaders hand out, as they import them.
        finder->file_reader = resolve("importlib.readers", "FileReader").release().ptr();
        finder->namespace_reader = resolve("importlib.readers", "NamespaceReader").release().ptr();
        finder->simple_namespace = resolve("types", "SimpleNamespace").release().ptr();
        Py_ssize_t at = PyList_GET_SIZE(meta_path) < 2 ? PyList_GET_SIZE(meta_path) : 2;
        if (PyList_Insert(meta_path, at, self.ptr()) < 0) throw py::error_already_set();
        if (!install_path_hook(self.ptr(), dir)) throw py::error_already_set();
        return self.ptr();  // borrowed: sys.meta_path holds it
    });
}

PyObject *table_spec(PyObject *finder, const ModuleRow &row) {
    return guarded([&]() -> PyObject * { return make_spec(as_finder(finder), row).release().ptr(); });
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
        if (row->kind == ModuleKind::namespace_package) {
            // As the interpreter's namespace packages: __file__ None, no __cached__, and no
            // __builtins__, since no statements run in them.
            m.attr("__file__") = py::none();
            m.attr("__path__") = spec.attr("submodule_search_locations");
            return true;
        }
        m.attr("__file__") = file_of(finder, *row);
        m.attr("__cached__") = py::none();
        // Statements find their builtins in the namespace, as exec() puts them there.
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
