// Name lookup and import statements, with the interpreter's semantics and messages.
#include <string>

#include "runtime/expressions.h"
#include "runtime/native_function.h"
#include "runtime/saved_error.h"

namespace qm {

using detail::NativeFunction;

namespace {

// The builtins a module's statements see: its __builtins__ (module or dict), else the
// interpreter's own.
PyObject *builtins_of(PyObject *globals) {
    // PyDict_GetItemString gives a borrowed reference. A __builtins__ that is neither a module nor
    // a dict is ignored, and the interpreter's current builtins are used instead.
    PyObject *b = PyDict_GetItemString(globals, "__builtins__");
    if (b && PyModule_Check(b)) return PyModule_GetDict(b);
    if (b && PyDict_Check(b)) return b;
    return PyEval_GetBuiltins();
}

// The NameError is raised first. SavedError then holds it while its name attribute is stored, and
// restore() puts it back for throw_python_error. If the attribute store fails, that failure is
// cleared so the NameError still propagates.
[[noreturn]] void raise_name_error(PyObject *name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    SavedError pending;
    // The traceback's "Did you mean" hint reads the missing name from the exception.
    if (PyObject_SetAttrString(pending.value(), "name", name) < 0) PyErr_Clear();
    pending.restore();
    throw_python_error();
}

[[noreturn]] void raise_name_error(const char *name) {
    py::str n(name);
    raise_name_error(n.ptr());
}

// Builtins only; NULL without an error when they do not have the name.
PyObject *lookup_builtin(PyObject *builtins, PyObject *key) {
    // With no builtins at all, every miss returns NULL and the caller reports the NameError.
    if (!builtins) return nullptr;
    // Exact dicts skip __getitem__. GetItemWithError returns a borrowed reference or NULL, and
    // Py_XNewRef turns a hit into a new reference for the caller.
    if (PyDict_CheckExact(builtins)) {
        PyObject *v = PyDict_GetItemWithError(builtins, key);
        if (!v && PyErr_Occurred()) throw_python_error();
        return Py_XNewRef(v);
    }
    // Any other mapping goes through __getitem__, which may run code. Only KeyError counts as a
    // miss; every other exception propagates.
    PyObject *v = PyObject_GetItem(builtins, key);
    if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    if (!v && PyErr_Occurred()) throw_python_error();
    return v;
}

// Globals, then builtins; NULL without an error when neither has the name.
PyObject *lookup(PyObject *globals, PyObject *builtins, PyObject *key) {
    // Globals must be a dict here. Hits from either source come back as new references owned by
    // the caller.
    PyObject *v = PyDict_GetItemWithError(globals, key);
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) throw_python_error();
    return lookup_builtin(builtins, key);
}

PyObject *lookup(PyObject *globals, PyObject *builtins, const char *name) {
    // The interned key is a new reference; stealing it releases it after the lookup that borrows
    // it has finished.
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!key) throw_python_error();
    return lookup(globals, builtins, key.ptr());
}

// The IMPORT_FROM step: attribute of the module, else the submodule registered under
// "<module>.<name>", else the interpreter's ImportError.
py::object import_from(py::handle module, PyObject *name) {
    // For example, `from pkg import mod` can succeed when pkg has no attribute mod yet, but
    // sys.modules holds "pkg.mod".
    PyObject *v = PyObject_GetAttr(module.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only AttributeError means "look further"; any other exception from the attribute read
    // propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    PyObject *pkgname = PyObject_GetAttrString(module.ptr(), "__name__");
    if (!pkgname || !PyUnicode_Check(pkgname)) {
        // A module whose __name__ is not a string is shown as "<unknown module name>".
        Py_CLEAR(pkgname);
        PyErr_Clear();
    } else {
        // With __name__ "pkg" and name "mod", the key is "pkg.mod".
        PyObject *fullname = PyUnicode_FromFormat("%U.%U", pkgname, name);
        if (!fullname) throw_python_error();
        PyObject *sys_modules = PyImport_GetModuleDict();
        // A borrowed entry from sys.modules; reinterpret_borrow takes its own reference before
        // returning it.
        PyObject *sub = PyDict_GetItemWithError(sys_modules, fullname);
        Py_DECREF(fullname);
        if (sub) {
            Py_DECREF(pkgname);
            return py::reinterpret_borrow<py::object>(sub);
        }
        if (PyErr_Occurred()) {
            Py_DECREF(pkgname);
            throw_python_error();
        }
    }
    // Ownership of pkgname moves into pkgname_obj, which stays empty when __name__ was missing or
    // not a str.
    py::object pkgname_obj = pkgname ? py::reinterpret_steal<py::object>(pkgname) : py::object();
    // Only real module objects are asked for a filename. Failing to get one is cleared and leads
    // to the "(unknown location)" message.
    PyObject *pkgpath = PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr;
    if (!pkgpath) PyErr_Clear();
    py::object path_obj = pkgpath ? py::reinterpret_steal<py::object>(pkgpath) : py::none();
    py::object shown = pkgname_obj ? pkgname_obj : py::str("<unknown module name>");
    py::handle name_obj(name);
    PyObject *msg;
    if (!pkgpath || !PyUnicode_Check(pkgpath)) {
        msg = PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name_obj.ptr(), shown.ptr());
    } else {
        // A module whose __spec__._initializing is true is still being imported, so the message
        // points at a circular import. A -1 from PyObject_IsTrue counts as false, and any errors
        // from these reads are cleared below.
        bool initializing = false;
        PyObject *spec = PyObject_GetAttrString(module.ptr(), "__spec__");
        if (spec) {
            PyObject *flag = PyObject_GetAttrString(spec, "_initializing");
            if (flag) {
                initializing = PyObject_IsTrue(flag) == 1;
                Py_DECREF(flag);
            }
            Py_DECREF(spec);
        }
        PyErr_Clear();
        msg = PyUnicode_FromFormat(initializing ? "cannot import name %R from partially initialized module %R "
                                                  "(most likely due to a circular import) (%S)"
                                                : "cannot import name %R from %R (%S)",
                                   name_obj.ptr(), shown.ptr(), pkgpath);
    }
    if (!msg) throw_python_error();
    // The ImportError carries name and path attributes; None is used for whichever is unknown.
    PyErr_SetImportError(msg, pkgname_obj ? pkgname_obj.ptr() : Py_None, path_obj.ptr());
    Py_DECREF(msg);
#if PY_VERSION_HEX >= 0x030C0000
    // The traceback's "Did you mean" hint reads the missing name from the exception.
    SavedError pending;
    if (PyObject_SetAttrString(pending.value(), "name_from", name_obj.ptr()) < 0) PyErr_Clear();
    pending.restore();
#endif
    // Every path that reaches here ends by throwing, so this function returns only through the two
    // successful lookups above.
    throw_python_error();
}

py::object import_from(py::handle module, const char *name) {
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!key) throw_python_error();
    return import_from(module, key.ptr());
}

// The module's globals are passed as both globals and locals. Level 0 is an absolute import, and a
// positive level resolves relative to the package found through those globals.
py::object import_name(py::dict globals, const char *module, py::handle fromlist, int level) {
    py::str name(module);
    PyObject *m = PyImport_ImportModuleLevelObject(name.ptr(), globals.ptr(), globals.ptr(), fromlist.ptr(), level);
    if (!m) throw_python_error();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace

// The public overload uses the Name's cached interned str, so no new string is made per call.
py::object import_from(py::handle module, const Name &name) { return import_from(module, name.ptr()); }

// Scope ------------------------------------------------------------------------------------

Scope::Scope(py::dict globals) : globals_(std::move(globals)) {}

py::object Scope::operator()(const char *name) const {
    // The builtins are resolved again from __builtins__ on every call, so a module that replaces
    // them is seen at once.
    PyObject *v = lookup(globals_.ptr(), builtins_of(globals_.ptr()), name);
    if (!v) raise_name_error(name);
    return py::reinterpret_steal<py::object>(v);
}

void Scope::set(const char *name, py::handle value) const {
    // The dict stores its own reference to value, and a failed store throws.
    if (PyDict_SetItemString(globals_.ptr(), name, value.ptr()) < 0) throw_python_error();
}

void Scope::import(const char *dotted, const char *asname) const {
    // With an empty fromlist the import returns the top-level package: importing "a.b.c" yields
    // module a.
    py::object top = import_name(globals_, dotted, py::none(), 0);
    std::string path(dotted);
    if (!asname) {
        set(path.substr(0, path.find('.')).c_str(), top);
        return;
    }
    // `import a.b.c as x` walks the attributes like IMPORT_FROM does.
    py::object v = top;
    // Tracing "a.b.c": start=1, end=3, part "b"; then start=3, end=npos, part "c"; start becomes
    // npos and the loop stops with v = a.b.c.
    size_t start = path.find('.');
    while (start != std::string::npos) {
        size_t end = path.find('.', start + 1);
        std::string part = path.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        v = import_from(v, part.c_str());
        start = end;
    }
    set(asname, v);
}

void Scope::from_import(const char *module, std::initializer_list<Alias> names, int level) const {
    // Naming the wanted names in the fromlist lets the import system load submodules of a package
    // before import_from reads them.
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const Alias &a : names) fromlist[i++] = py::str(a.name);
    py::object m = import_name(globals_, module, fromlist, level);
    // Names are bound one at a time in order, so a failure partway leaves the earlier names
    // already bound.
    for (const Alias &a : names) set(a.asname ? a.asname : a.name, import_from(m, a.name));
}

void Scope::star_import(const char *module, int level) const {
    // A fromlist of ("*") asks the import system to load the submodules a package lists in its
    // __all__.
    py::object m = import_name(globals_, module, py::make_tuple(py::str("*")), level);
    // An explicit __all__ is used as given, underscore names included. Only the __dict__ fallback
    // hides names that start with '_'.
    py::object all = py::getattr(m, "__all__", py::object());
    bool skip_private = false;
    if (!all) {
        all = py::getattr(m, "__dict__", py::object());
        if (!all) {
            PyErr_SetString(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
            throw_python_error();
        }
        all = all.attr("keys")();
        skip_private = true;
    }
    for (py::handle name : py::iter(all)) {
        // For a non-str entry in __all__, this produces messages such as "Item in pkg.__all__ must
        // be str, not int".
        if (!PyUnicode_Check(name.ptr())) {
            py::object modname = py::getattr(m, "__name__");
            PyErr_Format(PyExc_TypeError, "%s in %U.%s must be str, not %.100s",
                         skip_private ? "Key" : "Item", modname.ptr(), skip_private ? "__dict__" : "__all__",
                         Py_TYPE(name.ptr())->tp_name);
            throw_python_error();
        }
        if (skip_private && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') continue;
        // Each value is read with getattr on the module rather than taken from the dict, and is
        // stored into globals under the same key object.
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(m.ptr(), name.ptr()));
        if (!value) throw_python_error();
        if (PyDict_SetItem(globals_.ptr(), name.ptr(), value.ptr()) < 0) throw_python_error();
    }
}

py::object Scope::def(FunctionDef def) const {
    // The name is copied before def is moved into make_function, after which def can no longer be
    // read.
    std::string name = def.name;
    py::object fn = make_function(globals_, std::move(def));
    set(name.c_str(), fn);
    return fn;
}

// Args -------------------------------------------------------------------------------------

Arg Args::operator[](const char *name) const {
    // function_ must point at a NativeFunction. The first nlocals varnames are searched linearly,
    // and an unknown name is a SystemError rather than a user error.
    auto *fn = reinterpret_cast<NativeFunction *>(function_);
    for (Py_ssize_t i = 0; i < fn->nlocals; ++i) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(fn->varnames, i), name) == 0) return locals_[i];
    }
    PyErr_Format(PyExc_SystemError, "native function has no parameter '%s'", name);
    throw_python_error();
}

Arg Args::cell(size_t i) const {
    auto *fn = reinterpret_cast<NativeFunction *>(function_);
    // A function with no closure tuple counts as having no cells.
    if (!fn->closure || static_cast<Py_ssize_t>(i) >= PyTuple_GET_SIZE(fn->closure)) {
        PyErr_SetString(PyExc_SystemError, "native function has no such closure cell");
        throw_python_error();
    }
    // An empty cell is reported as an unbound __class__ whatever the index.
    PyObject *value = PyCell_GET(PyTuple_GET_ITEM(fn->closure, i));
    if (!value) {
        PyErr_SetString(PyExc_NameError,
                        "cannot access free variable '__class__' where it is not associated with a value in enclosing "
                        "scope");
        throw_python_error();
    }
    return value;
}

// A miss in the cached GlobalHit lands here. It does the full globals-then-builtins lookup and
// records the result, along with both dicts' version tags, in the Name's GlobalHit.
py::object Args::global_slow(const Name &name) const {
    PyObject *key = name.ptr();
    // The tags before the lookup: if the lookup changes a dict (a key's __eq__ may run), the
    // entry recorded below no longer matches.
    const bool exact = PyDict_CheckExact(globals_) && builtins_ && PyDict_CheckExact(builtins_);
    const uint64_t globals_version = exact ? detail::DictGuard::version_of(globals_) : 0;
    const uint64_t builtins_version = exact ? detail::DictGuard::version_of(builtins_) : 0;
    // For example, "len" missing from globals but found in builtins sets in_builtins, so both
    // guards are recorded. A name found in globals forgets the builtins guard instead.
    PyObject *v = PyDict_GetItemWithError(globals_, key);
    py::object value;
    bool in_builtins = false;
    if (v) {
        value = py::reinterpret_borrow<py::object>(v);
    } else {
        if (PyErr_Occurred()) throw_python_error();
        v = lookup_builtin(builtins_, key);
        if (!v) raise_name_error(key);
        value = py::reinterpret_steal<py::object>(v);
        in_builtins = true;
    }
    if (exact) {
        Name::GlobalHit &hit = name.global_hit();
        // The five slots match the most add calls below: three always, plus two when the record is
        // dropped.
        detail::Released<5> released;
        released.add(hit.globals.record(globals_, globals_version));
        released.add(in_builtins ? hit.builtins.record(builtins_, builtins_version) : hit.builtins.forget());
        released.add(hit.value.exchange(value.ptr()));
        // Neither dict may be tracked (3.13's shared inline values): nothing is kept then.
        if (!hit.globals.recorded() || (in_builtins && !hit.builtins.recorded())) {
            released.add(hit.globals.forget());
            released.add(hit.builtins.forget());
        }
    }
    // value holds its own reference, independent of the copy kept in the cache.
    return value;
}

}  // namespace qm
