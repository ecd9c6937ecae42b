#include "extension/package_finder.h"

#include <pybind11/pybind11.h>

#include "extension/module_table.h"
#include "extension/path_hook.h"
#include "runtime/native_function.h"

namespace qm {

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

struct PackageFinder {
    PyObject_HEAD
    PyObject *library_dir;  // str
};

PyObject *g_finder = nullptr;  // the one finder of this process

// Each file name carries the source extension, as a pure-Python package's would.
constexpr const char *kSourceSuffix = ".py";

std::string library_dir() { return PyUnicode_AsUTF8(reinterpret_cast<PackageFinder *>(g_finder)->library_dir); }

py::object path_join(std::initializer_list<py::object> parts) {
    py::object join = py::module_::import("os").attr("path").attr("join");
    py::tuple args(parts.size());
    size_t i = 0;
    for (const auto &p : parts) args[i++] = p;
    return join(*args);
}

// Directory of a package (or the directory holding a module), from the library directory.
py::object directory_of(std::string_view dotted) {
    py::list parts;
    parts.append(py::str(library_dir()));
    size_t start = 0;
    while (true) {
        size_t dot = dotted.find('.', start);
        parts.append(py::str(std::string(dotted.substr(start, dot - start))));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return py::module_::import("os").attr("path").attr("join")(*parts);
}

// __file__ of a row; None for a namespace package.
py::object file_of(const ModuleRow &row) {
    switch (row.kind) {
        case ModuleKind::namespace_package:
            return py::none();
        case ModuleKind::package:
            return path_join({directory_of(row.name), py::str(std::string("__init__") + kSourceSuffix)});
        case ModuleKind::module:
            break;
    }
    py::object dir = directory_of(row.name);
    return py::str(dir) + py::str(kSourceSuffix);
}

py::object make_spec(const ModuleRow &row) {
    py::object machinery = py::module_::import("importlib.machinery");
    py::object finder = py::reinterpret_borrow<py::object>(g_finder);
    py::str name(std::string(row.name));
    if (row.kind == ModuleKind::namespace_package) {
        py::object spec = machinery.attr("ModuleSpec")(name, finder, "is_package"_a = true);
        py::object external = py::module_::import("importlib._bootstrap_external");
        py::list path;
        path.append(directory_of(row.name));
        spec.attr("submodule_search_locations") = external.attr("_NamespacePath")(
            name, path, external.attr("PathFinder").attr("_get_spec"));
        return spec;
    }
    py::object spec = machinery.attr("ModuleSpec")(name, finder, "origin"_a = file_of(row),
                                                   "is_package"_a = row.kind == ModuleKind::package);
    spec.attr("has_location") = true;
    if (row.kind == ModuleKind::package) {
        py::list path;
        path.append(directory_of(row.name));
        spec.attr("submodule_search_locations") = path;
    }
    return spec;
}

const ModuleRow &row_for(py::handle name) {
    const ModuleRow *row = find_module_row(py::str(name).cast<std::string>());
    if (!row) {
        PyErr_Format(PyExc_ImportError, "quillmarsh does not serve the module %R", name.ptr());
        throw_python_error();
    }
    return *row;
}

template <typename F>
PyObject *guarded(F &&f) {
    try {
        return f();
    } catch (...) {
        detail::set_error_from_current_exception();
        return nullptr;
    }
}

// find_spec(fullname, path=None, target=None)
PyObject *finder_find_spec(PyObject *, PyObject *args, PyObject *kwargs) {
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
        return make_spec(*row).release().ptr();
    });
}

PyObject *finder_create_module(PyObject *, PyObject *spec) {
    return guarded([&]() -> PyObject * {
        py::object name = py::reinterpret_borrow<py::object>(spec).attr("name");
        return PyModule_NewObject(name.ptr());
    });
}

PyObject *finder_exec_module(PyObject *, PyObject *module) {
    return guarded([&]() -> PyObject * {
        py::object name = py::reinterpret_borrow<py::object>(module).attr("__name__");
        std::string n = name.cast<std::string>();
        if (!set_module_attributes(module, n.c_str())) return nullptr;
        if (!run_module_statements(module, n.c_str())) return nullptr;
        Py_RETURN_NONE;
    });
}

// runpy (`python -m quillmarsh.run`) asks for a code object to run in __main__; the code
// only hands the namespace back to the module's native statements.
PyObject *finder_get_code(PyObject *, PyObject *fullname) {
    return guarded([&]() -> PyObject * {
        const ModuleRow &row = row_for(fullname);
        if (row.kind != ModuleKind::module) Py_RETURN_NONE;
        py::object compile = py::module_::import("builtins").attr("compile");
        std::string stub = "__loader__.exec_statements(" + py::repr(fullname).cast<std::string>() + ", globals())";
        return compile(stub, file_of(row), "exec").release().ptr();
    });
}

PyObject *finder_get_source(PyObject *, PyObject *fullname) {
    return guarded([&]() -> PyObject * {
        row_for(fullname);
        Py_RETURN_NONE;
    });
}

PyObject *finder_is_package(PyObject *, PyObject *fullname) {
    return guarded([&]() -> PyObject * { return PyBool_FromLong(row_for(fullname).kind != ModuleKind::module); });
}

// exec_statements(name, namespace): the statements of a module run in another namespace
// (the __main__ module of `python -m`).
PyObject *finder_exec_statements(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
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

PyObject *finder_repr(PyObject *) { return PyUnicode_FromString("<quillmarsh package finder>"); }

void finder_dealloc(PyObject *self) {
    Py_XDECREF(reinterpret_cast<PackageFinder *>(self)->library_dir);
    Py_TYPE(self)->tp_free(self);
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
    PyTypeObject t = detail::blank_type();
    t.tp_name = "quillmarsh.PackageFinder";
    t.tp_basicsize = sizeof(PackageFinder);
    t.tp_dealloc = finder_dealloc;
    t.tp_repr = finder_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_methods = finder_methods;
    return t;
}();

}  // namespace

PyObject *package_finder() { return g_finder; }

bool install_package_finder(const std::string &dir) {
    if (g_finder) return true;
    if (PyType_Ready(&PackageFinderType) < 0) return false;
    auto *finder = PyObject_New(PackageFinder, &PackageFinderType);
    if (!finder) return false;
    finder->library_dir = PyUnicode_FromString(dir.c_str());
    if (!finder->library_dir) {
        Py_DECREF(finder);
        return false;
    }
    PyObject *meta_path = PySys_GetObject("meta_path");  // borrowed
    if (!meta_path || !PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_ImportError, "sys.meta_path must be a list");
        Py_DECREF(finder);
        return false;
    }
    Py_ssize_t at = PyList_GET_SIZE(meta_path) < 2 ? PyList_GET_SIZE(meta_path) : 2;
    if (PyList_Insert(meta_path, at, reinterpret_cast<PyObject *>(finder)) < 0) {
        Py_DECREF(finder);
        return false;
    }
    g_finder = reinterpret_cast<PyObject *>(finder);  // kept for the life of the process
    return install_path_hook(g_finder, dir);
}

bool set_module_attributes(PyObject *module, const char *name) {
    try {
        const ModuleRow *row = find_module_row(name);
        if (!row) {
            PyErr_Format(PyExc_ImportError, "quillmarsh does not serve the module '%s'", name);
            return false;
        }
        py::object m = py::reinterpret_borrow<py::object>(module);
        py::object finder = py::reinterpret_borrow<py::object>(g_finder);
        std::string dotted(row->name);
        std::string parent = row->kind == ModuleKind::module ? dotted.substr(0, dotted.rfind('.')) : dotted;
        // The interpreter gives a submodule the spec this finder made (and marks it as
        // initialising while the statements run); the top package gets one in place of the
        // library's, marked the same way until its execution step ends.
        py::object spec = py::getattr(m, "__spec__", py::none());
        bool own_spec = !spec.is_none() && py::object(spec.attr("loader")).is(finder);
        if (row->kind == ModuleKind::package) {
            // First, so that another thread importing a submodule meanwhile finds a package.
            py::object path = own_spec ? py::object(spec.attr("submodule_search_locations")) : py::list();
            if (!own_spec) path.attr("append")(directory_of(row->name));
            m.attr("__path__") = path;
        }
        if (!own_spec) {
            spec = make_spec(*row);
            if (row->kind == ModuleKind::package) spec.attr("submodule_search_locations") = m.attr("__path__");
            spec.attr("_initializing") = true;
        }
        m.attr("__name__") = py::str(dotted);
        m.attr("__package__") = py::str(parent);
        m.attr("__loader__") = finder;
        m.attr("__spec__") = spec;
        m.attr("__doc__") = py::none();
        if (row->kind != ModuleKind::namespace_package) {
            m.attr("__file__") = file_of(*row);
            m.attr("__cached__") = py::none();
        }
        if (row->kind == ModuleKind::namespace_package) m.attr("__path__") = spec.attr("submodule_search_locations");
        if (!py::hasattr(m, "__builtins__")) {
            m.attr("__builtins__") = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
        }
        return true;
    } catch (...) {
        detail::set_error_from_current_exception();
        return false;
    }
}

bool run_module_statements(PyObject *module, const char *name) {
    try {
        const ModuleRow *row = find_module_row(name);
        if (row && row->statements) {
            Scope g(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module)));
            row->statements(g);
        }
        return true;
    } catch (...) {
        detail::set_error_from_current_exception();
        return false;
    }
}

}  // namespace qm
