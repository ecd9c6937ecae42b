// Class statements through the interpreter's own protocol, as its __build_class__ runs it:
// bases resolved through __mro_entries__, the metaclass chosen, __prepare__ called, the body
// run into the namespace in statement order (with the entries the compiler adds), the
// metaclass called, the __class__ cell checked, then the decorators applied bottom-up.
//
// The body runs here, between __prepare__ and the metaclass call; no callback is handed to
// Python, so nothing that Python code keeps can reach into a finished class statement.
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/native_function.h"

namespace qm {

namespace {

// Names the protocol reads and writes, interned once per interpreter.
enum Name {
    k__module__,
    k__qualname__,
    k__name__,
    k__file__,
    k__doc__,
    k__annotations__,
    k__firstlineno__,
    k__static_attributes__,
    k__classcell__,
    k__orig_bases__,
    k__prepare__,
    k__mro_entries__,
    kmetaclass,
    kName_count,
};

constexpr const char *kNames[kName_count] = {
    "__module__",      "__qualname__",  "__name__",       "__file__",    "__doc__",         "__annotations__",
    "__firstlineno__", "__static_attributes__", "__classcell__", "__orig_bases__", "__prepare__",
    "__mro_entries__", "metaclass",
};

// What the class statements of one interpreter share. It lives in the interpreter's state
// dict, so an interpreter that is finalised and started again gets a new one.
struct State {
    PyObject *names[kName_count] = {};
};

constexpr const char *kStateKey = "quillmarsh.runtime.class_statement";

void free_state(PyObject *capsule) {
    auto *s = static_cast<State *>(PyCapsule_GetPointer(capsule, kStateKey));
    if (!s) {
        PyErr_Clear();
        return;
    }
    for (PyObject *n : s->names) Py_XDECREF(n);
    delete s;
}

// The state of the running interpreter, made on first use; `owner` keeps it alive.
State &state(py::object &owner) {
    PyObject *interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interp_dict) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no interpreter state for class statements");
        throw_python_error();
    }
    PyObject *capsule = PyDict_GetItemString(interp_dict, kStateKey);  // borrowed
    if (capsule) {
        auto *s = static_cast<State *>(PyCapsule_GetPointer(capsule, kStateKey));
        if (!s) throw_python_error();
        owner = py::reinterpret_borrow<py::object>(capsule);
        return *s;
    }
    auto *s = new State;
    capsule = PyCapsule_New(s, kStateKey, free_state);
    if (!capsule) {
        delete s;
        throw_python_error();
    }
    owner = py::reinterpret_steal<py::object>(capsule);
    for (int i = 0; i < kName_count; ++i) {
        s->names[i] = PyUnicode_InternFromString(kNames[i]);
        if (!s->names[i]) throw_python_error();
    }
    if (PyDict_SetItemString(interp_dict, kStateKey, capsule) < 0) throw_python_error();
    return *s;
}

py::object steal_or_throw(PyObject *o) {
    if (!o) throw_python_error();
    return py::reinterpret_steal<py::object>(o);
}

// getattr(o, name) when it exists: a new reference, or NULL without an error.
PyObject *optional_attribute(PyObject *o, PyObject *name) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(o, name, &value) < 0) throw_python_error();
#else
    if (_PyObject_LookupAttr(o, name, &value) < 0) throw_python_error();
#endif
    return value;
}

// The bases after __mro_entries__: `bases` itself when no base has one.
py::object resolve_bases(const State &s, const py::tuple &bases) {
    PyObject *new_bases = nullptr;  // list, made at the first replacement
    py::object holder;
    Py_ssize_t n = PyTuple_GET_SIZE(bases.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *base = PyTuple_GET_ITEM(bases.ptr(), i);
        PyObject *meth = PyType_Check(base) ? nullptr : optional_attribute(base, s.names[k__mro_entries__]);
        if (!meth) {
            if (new_bases && PyList_Append(new_bases, base) < 0) throw_python_error();
            continue;
        }
        py::object entries = steal_or_throw(PyObject_CallOneArg(meth, bases.ptr()));
        Py_DECREF(meth);
        if (!PyTuple_Check(entries.ptr())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            throw_python_error();
        }
        if (!new_bases) {
            // The first replacement: the bases before it are kept as they are.
            holder = steal_or_throw(PyList_New(i));
            new_bases = holder.ptr();
            for (Py_ssize_t j = 0; j < i; ++j) {
                PyObject *kept = PyTuple_GET_ITEM(bases.ptr(), j);
                Py_INCREF(kept);
                PyList_SET_ITEM(new_bases, j, kept);
            }
        }
        Py_ssize_t end = PyList_GET_SIZE(new_bases);
        if (PyList_SetSlice(new_bases, end, end, entries.ptr()) < 0) throw_python_error();
    }
    if (!new_bases) return bases;
    return steal_or_throw(PyList_AsTuple(new_bases));
}

// The most derived of `meta` and the metaclasses of the bases.
PyObject *calculate_metaclass(PyObject *meta, PyObject *bases) {
    PyTypeObject *winner = reinterpret_cast<PyTypeObject *>(meta);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject *candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                        "metaclasses of all its bases");
        throw_python_error();
    }
    return reinterpret_cast<PyObject *>(winner);
}

// STORE_NAME into the class namespace.
void store(PyObject *ns, PyObject *key, PyObject *value) {
    int rc = PyDict_CheckExact(ns) ? PyDict_SetItem(ns, key, value) : PyObject_SetItem(ns, key, value);
    if (rc < 0) throw_python_error();
}

// LOAD_NAME in the class body: the namespace, then globals and builtins. NULL: not there.
PyObject *load_from_namespace(PyObject *ns, PyObject *key) {
    if (PyDict_CheckExact(ns)) {
        PyObject *v = PyDict_GetItemWithError(ns, key);
        if (!v && PyErr_Occurred()) throw_python_error();
        Py_XINCREF(v);
        return v;
    }
    PyObject *v = PyObject_GetItem(ns, key);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_python_error();
        PyErr_Clear();
    }
    return v;
}

// `__module__ = __name__`: __name__ is read like any name of the body, nearly always from the globals.
py::object module_name(const State &s, const ClassBody &body) {
    PyObject *v = load_from_namespace(body.ns().ptr(), s.names[k__name__]);
    if (!v) {
        v = PyDict_GetItemWithError(body.globals().ptr(), s.names[k__name__]);
        if (!v && PyErr_Occurred()) throw_python_error();
        if (!v) return body(kNames[k__name__]);  // builtins, else NameError
        Py_INCREF(v);
    }
    return py::reinterpret_steal<py::object>(v);
}

// SETUP_ANNOTATIONS: an empty __annotations__ unless the namespace has one already.
void setup_annotations(PyObject *ns, PyObject *key) {
    PyObject *existing = load_from_namespace(ns, key);
    if (existing) {
        Py_DECREF(existing);
        return;
    }
    py::object annotations = steal_or_throw(PyDict_New());
    store(ns, key, annotations.ptr());
}

#if PY_VERSION_HEX >= 0x030D0000
// The sorted, distinct names that the methods assign as `self.<name>`.
py::object static_attributes(const std::vector<const char *> &declared) {
    std::vector<std::string> sorted(declared.begin(), declared.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    py::object result = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(sorted.size())));
    for (size_t i = 0; i < sorted.size(); ++i) {
        PyObject *name = PyUnicode_InternFromString(sorted[i].c_str());
        if (!name) throw_python_error();
        PyTuple_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), name);
    }
    return result;
}
#endif


py::object build_class(const py::dict &globals, ClassDef def) {
    py::object state_owner;
    const State &s = state(state_owner);
    std::string qualname = def.qualname.empty() ? def.name : def.qualname;
    py::str name(def.name);
    py::tuple orig_bases = def.bases ? def.bases : py::tuple();
    py::object bases = resolve_bases(s, orig_bases);

    // The keywords without `metaclass`; NULL when none are left.
    py::object keywords;
    PyObject *meta = nullptr;
    bool isclass = true;
    if (def.keywords && PyDict_GET_SIZE(def.keywords.ptr()) > 0) {
        keywords = steal_or_throw(PyDict_Copy(def.keywords.ptr()));
        meta = PyDict_GetItemWithError(keywords.ptr(), s.names[kmetaclass]);
        if (meta) {
            Py_INCREF(meta);
            if (PyDict_DelItem(keywords.ptr(), s.names[kmetaclass]) < 0) {
                Py_DECREF(meta);
                throw_python_error();
            }
            isclass = PyType_Check(meta);
        } else if (PyErr_Occurred()) {
            throw_python_error();
        }
        if (PyDict_GET_SIZE(keywords.ptr()) == 0) keywords = py::object();
    }
    if (!meta) {
        // The type of the first base, else type.
        meta = PyTuple_GET_SIZE(bases.ptr()) == 0
                   ? reinterpret_cast<PyObject *>(&PyType_Type)
                   : reinterpret_cast<PyObject *>(Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0)));
        Py_INCREF(meta);
    }
    py::object metaclass = py::reinterpret_steal<py::object>(meta);
    // A metaclass that is not a class is used as given.
    if (isclass) metaclass = py::reinterpret_borrow<py::object>(calculate_metaclass(metaclass.ptr(), bases.ptr()));

    // __prepare__(name, bases, **keywords), or a plain dict.
    py::object ns;
    PyObject *prepare = optional_attribute(metaclass.ptr(), s.names[k__prepare__]);
    if (prepare) {
        PyObject *pargs[2] = {name.ptr(), bases.ptr()};
        PyObject *result = PyObject_VectorcallDict(prepare, pargs, 2, keywords ? keywords.ptr() : nullptr);
        Py_DECREF(prepare);
        ns = steal_or_throw(result);
    } else {
        ns = steal_or_throw(PyDict_New());
    }
    if (!PyMapping_Check(ns.ptr())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     isclass ? reinterpret_cast<PyTypeObject *>(metaclass.ptr())->tp_name : "<metaclass>",
                     Py_TYPE(ns.ptr())->tp_name);
        throw_python_error();
    }

    // The body, with the entries the compiler writes around the statements.
    ClassBody body(ns, globals, qualname, def.annotated);
    store(ns.ptr(), s.names[k__module__], module_name(s, body).ptr());
    store(ns.ptr(), s.names[k__qualname__], py::str(qualname).ptr());
#if PY_VERSION_HEX >= 0x030D0000
    store(ns.ptr(), s.names[k__firstlineno__], steal_or_throw(PyLong_FromLong(def.firstlineno)).ptr());
#endif
    if (def.annotated) setup_annotations(ns.ptr(), s.names[k__annotations__]);
    if (def.doc) store(ns.ptr(), s.names[k__doc__], docstring(def.doc).ptr());
    if (def.body) def.body(body);
#if PY_VERSION_HEX >= 0x030D0000
    store(ns.ptr(), s.names[k__static_attributes__], static_attributes(def.static_attributes).ptr());
#endif
    // type.__new__ fills the __class__ cell that methods calling super() read.
    py::object cell = body.has_class_cell() ? body.class_cell() : py::object();
    if (cell) store(ns.ptr(), s.names[k__classcell__], cell.ptr());
    if (!bases.is(orig_bases)) {
        if (PyObject_SetItem(ns.ptr(), s.names[k__orig_bases__], orig_bases.ptr()) < 0) throw_python_error();
    }

    PyObject *margs[4] = {metaclass.ptr(), name.ptr(), bases.ptr(), ns.ptr()};
    // The metaclass is called from whatever Python frame runs the statements: for a module of
    // the package, the module's own "<module>" frame (see the finder's exec_module).
    py::object cls =
        steal_or_throw(PyObject_VectorcallDict(metaclass.ptr(), margs + 1, 3, keywords ? keywords.ptr() : nullptr));

    if (cell && PyType_Check(cls.ptr())) {
        PyObject *cell_class = PyCell_GET(cell.ptr());
        if (cell_class != cls.ptr()) {
            if (!cell_class) {
                PyErr_Format(PyExc_RuntimeError,
                             "__class__ not set defining %.200R as %.200R. Was __classcell__ propagated to "
                             "type.__new__?",
                             name.ptr(), cls.ptr());
            } else {
                PyErr_Format(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R", cell_class,
                             name.ptr(), cls.ptr());
            }
            throw_python_error();
        }
    }

    detail::install_class_call(cls.ptr());

    for (auto it = def.decorators.rbegin(); it != def.decorators.rend(); ++it) {
        cls = steal_or_throw(PyObject_CallOneArg(it->ptr(), cls.ptr()));
    }
    return cls;
}

}  // namespace

// ClassBody ----------------------------------------------------------------------------------

namespace {
// A name of the body's statements as the compiler makes it: an interned str. Keys of the class
// namespace and of __annotations__ are then the very objects every other code uses for the
// name, which attribute lookups and pydantic's field names rely on to match by identity.
py::object identifier(const char *name) { return steal_or_throw(PyUnicode_InternFromString(name)); }
}  // namespace

py::object ClassBody::operator()(const char *name) const {
    py::object key = identifier(name);
    PyObject *v = load_from_namespace(ns_.ptr(), key.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    return Scope(globals_)(name);
}

void ClassBody::set(const char *name, py::handle value) const { store(ns_.ptr(), identifier(name).ptr(), value.ptr()); }

void ClassBody::annotate(const char *name, py::handle annotation, py::handle value) const {
    if (!annotated_) {
        PyErr_Format(PyExc_SystemError, "class %s annotates '%s' but its ClassDef does not set .annotated",
                     qualname_.c_str(), name);
        throw_python_error();
    }
    if (value) set(name, value);
    // `__annotations__[name] = annotation`, with __annotations__ looked up like any name.
    py::object annotations = (*this)("__annotations__");
    if (PyObject_SetItem(annotations.ptr(), identifier(name).ptr(), annotation.ptr()) < 0) throw_python_error();
}

py::object ClassBody::def(FunctionDef def) const {
    std::string name = def.name;
    if (def.qualname.empty()) def.qualname = qualname_ + "." + name;
    py::object fn = make_function(globals_, std::move(def));
    set(name.c_str(), fn);
    return fn;
}

py::object ClassBody::class_cell() {
    if (!cell_) cell_ = steal_or_throw(PyCell_New(nullptr));
    return cell_;
}

// Class statements -----------------------------------------------------------------------

py::object make_class(py::dict globals, ClassDef def) { return build_class(globals, std::move(def)); }

py::object Scope::cls(ClassDef def) const {
    std::string name = def.name;
    py::object c = build_class(globals_, std::move(def));
    set(name.c_str(), c);
    return c;
}

}  // namespace qm
