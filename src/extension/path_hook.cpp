#include "extension/path_hook.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "extension/module_table.h"
#include "extension/package_finder.h"
#include "runtime/boundary.h"
#include "runtime/static_type.h"

namespace qm {

namespace {

namespace py = pybind11;

// The hook sits in sys.path_hooks; the interpreter calls it, and the finders it makes, while
// it holds the import lock, so everything they use is resolved when the hook is installed.
struct PathHook {
    PyObject_HEAD
    PyObject *directories;        // dict: package directory -> (dotted name, listing, child names)
    PyObject *finder;             // the package finder
    PyObject *module_spec;        // importlib.machinery.ModuleSpec
    PyObject *all_suffixes;       // importlib.machinery.all_suffixes
    PyObject *listdir;            // os.listdir
    PyObject *isdir;              // os.path.isdir
    PyObject *join;               // os.path.join
    PyObject *find_spec;          // "find_spec"
    PyObject *invalidate_caches;  // "invalidate_caches"
    PyObject *weakreflist;
};

// The path entry finder of one package directory.
struct DirectoryFinder {
    PyObject_HEAD
    PathHook *hook;
    PyObject *path;      // str: the directory
    PyObject *package;   // str: the dotted name of the package whose directory it is
    PyObject *listing;   // tuple of (file name, module name, is package): the table's modules
    PyObject *children;  // frozenset: every submodule name the table serves here
    PyObject *inner;     // the finder the other path hooks make for the directory, or NULL
    PyObject *weakreflist;
};

extern PyTypeObject PathHookType;
extern PyTypeObject DirectoryFinderType;

// What the path hooks after `hook` make of `path`, as the interpreter's PathFinder would ask
// them: a new reference, None when none of them takes it, or NULL with an error set.
PyObject *other_hooks_finder(PyObject *hook, PyObject *path) {
    PyObject *hooks_list = PySys_GetObject("path_hooks");  // borrowed
    if (!hooks_list || !PyList_Check(hooks_list)) Py_RETURN_NONE;
    PyObject *hooks = PyList_GetSlice(hooks_list, 0, PyList_GET_SIZE(hooks_list));  // a hook may change the list
    if (!hooks) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(hooks), start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_ITEM(hooks, i) == hook) {
            start = i + 1;
            break;
        }
    }
    PyObject *result = nullptr;
    for (Py_ssize_t i = start; i < n && !result; ++i) {
        PyObject *other = PyList_GET_ITEM(hooks, i);
        if (other == hook) continue;
        result = PyObject_CallOneArg(other, path);
        if (!result) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) break;
            PyErr_Clear();
        }
    }
    Py_DECREF(hooks);
    if (!result && !PyErr_Occurred()) Py_RETURN_NONE;
    return result;
}

// Sets the inner finder from the other hooks; false with an error set.
bool refresh_inner(DirectoryFinder *self) {
    PyObject *inner = other_hooks_finder(reinterpret_cast<PyObject *>(self->hook), self->path);
    if (!inner) return false;
    Py_CLEAR(self->inner);
    if (inner == Py_None) {
        Py_DECREF(inner);
    } else {
        self->inner = inner;
    }
    return true;
}

// hook(path): a finder for a directory of the package; ImportError for any other path, so
// that the interpreter asks the next hook.
PyObject *hook_call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *path;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "the path hook takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_UnpackTuple(args, "path_hook", 1, 1, &path)) return nullptr;
    auto *hook = reinterpret_cast<PathHook *>(self);
    PyObject *entry = PyUnicode_Check(path) ? PyDict_GetItemWithError(hook->directories, path) : nullptr;
    if (!entry) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "not a directory of the quillmarsh package");
        return nullptr;
    }
    auto *finder = PyObject_New(DirectoryFinder, &DirectoryFinderType);
    if (!finder) return nullptr;
    Py_INCREF(self);
    finder->hook = hook;
    finder->path = Py_NewRef(path);
    finder->package = Py_NewRef(PyTuple_GET_ITEM(entry, 0));
    finder->listing = Py_NewRef(PyTuple_GET_ITEM(entry, 1));
    finder->children = Py_NewRef(PyTuple_GET_ITEM(entry, 2));
    finder->inner = nullptr;
    finder->weakreflist = nullptr;
    if (!refresh_inner(finder)) {
        Py_DECREF(finder);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(finder);
}

PyObject *hook_repr(PyObject *) noexcept { return PyUnicode_FromString("<quillmarsh package path hook>"); }

void hook_dealloc(PyObject *self) noexcept {
    auto *hook = reinterpret_cast<PathHook *>(self);
    if (hook->weakreflist) PyObject_ClearWeakRefs(self);
    Py_XDECREF(hook->directories);
    Py_XDECREF(hook->finder);
    Py_XDECREF(hook->module_spec);
    Py_XDECREF(hook->all_suffixes);
    Py_XDECREF(hook->listdir);
    Py_XDECREF(hook->isdir);
    Py_XDECREF(hook->join);
    Py_XDECREF(hook->find_spec);
    Py_XDECREF(hook->invalidate_caches);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject PathHookType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "quillmarsh.PackagePathHook";
    t.tp_basicsize = sizeof(PathHook);
    t.tp_dealloc = hook_dealloc;
    t.tp_repr = hook_repr;
    t.tp_call = hook_call;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_weaklistoffset = offsetof(PathHook, weakreflist);
    return t;
}();

// -- the directory finder -------------------------------------------------------------------

// find_spec(fullname, target=None): the table's spec for a module of this directory (for a
// namespace package, the portion a directory on disk would give); anything else is looked
// for on disk as the interpreter's own finder for the directory would.
PyObject *finder_find_spec(PyObject *self_obj, PyObject *args, PyObject *kwargs) noexcept {
    static const char *kwlist[] = {"fullname", "target", nullptr};
    PyObject *fullname, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:find_spec", const_cast<char **>(kwlist), &fullname, &target)) {
        return nullptr;
    }
    auto *self = reinterpret_cast<DirectoryFinder *>(self_obj);
    Py_ssize_t size;
    const char *name = PyUnicode_AsUTF8AndSize(fullname, &size);
    const char *package = name ? PyUnicode_AsUTF8(self->package) : nullptr;
    if (!package) return nullptr;
    std::string_view dotted(name, static_cast<size_t>(size));
    size_t dot = dotted.rfind('.');
    const ModuleRow *row = find_module_row(dotted);
    if (row && dot != std::string_view::npos && dotted.substr(0, dot) == package) {
        if (row->kind != ModuleKind::namespace_package) return table_spec(self->hook->finder, *row);
        return guarded([&]() -> PyObject * {
            py::object spec = py::handle(self->hook->module_spec)(py::handle(fullname), py::none());
            py::list locations;
            std::string tail(dotted.substr(dot + 1));
            locations.append(py::reinterpret_borrow<py::str>(self->path) + py::str(std::string(1, kPathSeparator) + tail));
            spec.attr("submodule_search_locations") = locations;
            return spec.release().ptr();
        });
    }
    if (!self->inner) Py_RETURN_NONE;
    PyObject *call_args[] = {self->inner, fullname, target};
    return PyObject_VectorcallMethod(self->hook->find_spec, call_args, 3, nullptr);
}

// inspect.getmodulename: the name without the longest module suffix it ends with, or None.
py::object module_name_of(const py::str &file_name, const py::list &suffixes) {
    for (py::handle suffix : suffixes) {
        Py_ssize_t match = PyUnicode_Tailmatch(file_name.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (match < 0) throw py::error_already_set();
        if (match) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(file_name.ptr()) - PyUnicode_GET_LENGTH(suffix.ptr());
            return py::reinterpret_steal<py::object>(PyUnicode_Substring(file_name.ptr(), 0, n));
        }
    }
    return py::none();
}

py::list list_directory(PathHook *hook, py::handle path) {
    try {
        return py::list(py::handle(hook->listdir)(path));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::list();  // unreadable directories are skipped, as import skips them
    }
}

bool has_dot(py::handle text) {
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '.', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

bool is_directory(PathHook *hook, py::handle path) { return py::cast<bool>(py::handle(hook->isdir)(path)); }

// The modules found on disk in the directory, as pkgutil lists a directory's files (sorted by
// file name; a subdirectory counts only with an initialisation module), leaving out the names
// in `taken`, which it extends.
void add_disk_modules(DirectoryFinder *self, py::set &taken, py::list &entries) {
    PathHook *hook = self->hook;
    py::handle path = self->path;
    if (!is_directory(hook, path)) return;
    // Longest suffixes first, as inspect.getmodulename tries them.
    py::list ranked;
    for (py::handle suffix : py::handle(hook->all_suffixes)()) {
        ranked.append(py::make_tuple(-static_cast<Py_ssize_t>(py::len(suffix)), suffix));
    }
    ranked.attr("sort")();
    py::list suffixes;
    for (py::handle pair : ranked) suffixes.append(pair.cast<py::tuple>()[1]);

    py::list file_names = list_directory(hook, path);
    file_names.attr("sort")();
    py::str init("__init__");
    for (py::handle item : file_names) {
        if (!PyUnicode_Check(item.ptr())) continue;
        py::str file_name = py::reinterpret_borrow<py::str>(item);
        py::object name = module_name_of(file_name, suffixes);
        if (!name.is_none() && (name.equal(init) || taken.contains(name))) continue;
        bool is_package = false;
        if (name.is_none() || py::len(name) == 0) {
            py::object full = py::handle(hook->join)(path, file_name);
            if (!is_directory(hook, full) || has_dot(file_name)) continue;
            name = file_name;
            for (py::handle inside : list_directory(hook, full)) {
                if (PyUnicode_Check(inside.ptr()) &&
                    module_name_of(py::reinterpret_borrow<py::str>(inside), suffixes).equal(init)) {
                    is_package = true;
                    break;
                }
            }
            if (!is_package) continue;
        }
        if (has_dot(name)) continue;
        taken.add(name);
        entries.append(py::make_tuple(file_name, name, is_package));
    }
}

// iter_modules(prefix=''): (prefix + name, is package) for each module of the directory, in
// file-name order: the table's modules and any module file placed there.
PyObject *finder_iter_modules(PyObject *self_obj, PyObject *args, PyObject *kwargs) noexcept {
    static const char *kwlist[] = {"prefix", nullptr};
    PyObject *prefix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:iter_modules", const_cast<char **>(kwlist), &prefix)) {
        return nullptr;
    }
    auto *self = reinterpret_cast<DirectoryFinder *>(self_obj);
    return guarded([&]() -> PyObject * {
        py::object start = prefix ? py::reinterpret_borrow<py::object>(prefix) : py::str("");
        py::list entries(py::reinterpret_borrow<py::tuple>(self->listing));
        py::set taken(py::reinterpret_borrow<py::object>(self->children));
        add_disk_modules(self, taken, entries);
        entries.attr("sort")();
        py::list result;
        for (py::handle entry : entries) {
            py::tuple t = entry.cast<py::tuple>();
            result.append(py::make_tuple(start + t[1], t[2]));
        }
        return result.release().ptr();
    });
}

// invalidate_caches(): passed on to the finder for the files on disk; a directory that did
// not exist before is looked at again.
PyObject *finder_invalidate_caches(PyObject *self_obj, PyObject *) noexcept {
    auto *self = reinterpret_cast<DirectoryFinder *>(self_obj);
    if (!self->inner) {
        if (!refresh_inner(self)) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject *method = PyObject_GetAttr(self->inner, self->hook->invalidate_caches);
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    PyObject *result = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    return result;
}

PyObject *finder_get_path(PyObject *self, void *) noexcept { return Py_NewRef(reinterpret_cast<DirectoryFinder *>(self)->path); }

PyObject *finder_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("PackageDirectoryFinder(%R)", reinterpret_cast<DirectoryFinder *>(self)->path);
}

void finder_dealloc(PyObject *self_obj) noexcept {
    auto *self = reinterpret_cast<DirectoryFinder *>(self_obj);
    if (self->weakreflist) PyObject_ClearWeakRefs(self_obj);
    Py_XDECREF(self->hook);
    Py_XDECREF(self->path);
    Py_XDECREF(self->package);
    Py_XDECREF(self->listing);
    Py_XDECREF(self->children);
    Py_XDECREF(self->inner);
    Py_TYPE(self_obj)->tp_free(self_obj);
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_VARARGS | METH_KEYWORDS, "Spec of a module in this directory, or None."},
    {"iter_modules", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_iter_modules)),
     METH_VARARGS | METH_KEYWORDS, "(prefix + name, is package) for each module in this directory."},
    {"invalidate_caches", finder_invalidate_caches, METH_NOARGS, "Forgets what was read from the directory."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef finder_getset[] = {
    {"path", finder_get_path, nullptr, "The directory.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject DirectoryFinderType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "quillmarsh.PackageDirectoryFinder";
    t.tp_basicsize = sizeof(DirectoryFinder);
    t.tp_dealloc = finder_dealloc;
    t.tp_repr = finder_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_methods = finder_methods;
    t.tp_getset = finder_getset;
    t.tp_weaklistoffset = offsetof(DirectoryFinder, weakreflist);
    return t;
}();

// -- installation ---------------------------------------------------------------------------

// package directory -> (dotted name, listing, child names) for every package of the table.
// The listing holds what a directory of files would show: modules and packages with an
// initialisation module, not namespace packages.
py::dict package_directories(const std::string &library_dir) {
    py::dict directories;
    for (const ModuleRow &package : module_rows()) {
        if (package.kind == ModuleKind::module) continue;
        py::list listing;
        py::list children;
        for (const ModuleRow &row : module_rows()) {
            size_t dot = row.name.rfind('.');
            if (dot == std::string_view::npos || row.name.substr(0, dot) != package.name) continue;
            std::string tail(row.name.substr(dot + 1));
            children.append(py::str(tail));
            if (row.kind == ModuleKind::namespace_package) continue;
            bool is_package = row.kind == ModuleKind::package;
            std::string file_name = is_package ? tail : tail + std::string(kSourceSuffix);
            listing.append(py::make_tuple(py::str(file_name), py::str(tail), is_package));
        }
        listing.attr("sort")();
        directories[py::str(directory_of(library_dir, package.name))] =
            py::make_tuple(py::str(std::string(package.name)), py::tuple(listing), py::frozenset(children));
    }
    return directories;
}

// A strong reference for a field of the hook.
PyObject *keep(py::object value) { return value.release().ptr(); }

}  // namespace

bool install_path_hook(PyObject *finder, const std::string &library_dir) {
    if (PyType_Ready(&PathHookType) < 0 || PyType_Ready(&DirectoryFinderType) < 0) return false;
    PyObject *hooks = PySys_GetObject("path_hooks");             // borrowed
    PyObject *cache = PySys_GetObject("path_importer_cache");  // borrowed
    if (!hooks || !PyList_Check(hooks) || !cache || !PyDict_Check(cache)) {
        PyErr_SetString(PyExc_ImportError, "sys.path_hooks must be a list and sys.path_importer_cache a dict");
        return false;
    }
    return guarded([&]() -> bool {
        auto *raw = PyObject_New(PathHook, &PathHookType);
        if (!raw) throw py::error_already_set();
        raw->directories = raw->finder = raw->module_spec = raw->all_suffixes = raw->listdir = raw->isdir =
            raw->join = raw->find_spec = raw->invalidate_caches = raw->weakreflist = nullptr;
        py::object hook = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(raw));
        py::module_ os = py::module_::import("os");
        py::module_ machinery = py::module_::import("importlib.machinery");
        py::dict directories = package_directories(library_dir);
        raw->directories = directories.inc_ref().ptr();
        raw->finder = py::handle(finder).inc_ref().ptr();
        raw->module_spec = keep(machinery.attr("ModuleSpec"));
        raw->all_suffixes = keep(machinery.attr("all_suffixes"));
        raw->listdir = keep(os.attr("listdir"));
        raw->isdir = keep(os.attr("path").attr("isdir"));
        raw->join = keep(os.attr("path").attr("join"));
        raw->find_spec = py::str("find_spec").release().ptr();
        raw->invalidate_caches = py::str("invalidate_caches").release().ptr();
        PyUnicode_InternInPlace(&raw->find_spec);
        PyUnicode_InternInPlace(&raw->invalidate_caches);

        // One hook per interpreter: a hook of an earlier installation gives way to this one.
        for (Py_ssize_t i = PyList_GET_SIZE(hooks) - 1; i >= 0; --i) {
            if (Py_TYPE(PyList_GET_ITEM(hooks, i)) == &PathHookType && PySequence_DelItem(hooks, i) < 0) {
                throw py::error_already_set();
            }
        }
        if (PyList_Insert(hooks, 0, hook.ptr()) < 0) throw py::error_already_set();
        // A finder cached for one of the directories before would keep the hook from being asked.
        for (auto item : directories) {
            if (PyDict_DelItem(cache, item.first.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
            }
        }
        return true;
    });
}

}  // namespace qm
