// The native function type: binding, calling, introspection.
#include "runtime/native_function.h"
#include "runtime/recursion_guard.h"

#include <structmember.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/traceback.h"

namespace qm::detail {

namespace {

constexpr Py_ssize_t kInlineLocals = 12;

// Locals for one call: a small on-stack array, heap only for long parameter lists.
class LocalsBuffer {
  public:
    explicit LocalsBuffer(Py_ssize_t n) : n_(n), data_(inline_) {
        if (n_ > kInline) {
            data_ = static_cast<PyObject **>(PyMem_Calloc(static_cast<size_t>(n_), sizeof(PyObject *)));
            if (!data_) {
                n_ = 0;
                PyErr_NoMemory();
            }
        }
    }
    ~LocalsBuffer() {
        for (Py_ssize_t i = 0; i < n_; ++i) Py_XDECREF(data_[i]);
        if (data_ != inline_) PyMem_Free(data_);
    }
    LocalsBuffer(const LocalsBuffer &) = delete;
    LocalsBuffer &operator=(const LocalsBuffer &) = delete;
    // NULL (with MemoryError set) when a long parameter list could not be allocated.
    PyObject **data() { return data_; }
    // Hands the references over (to a coroutine); the buffer no longer owns them.
    PyObject **release_to(PyObject **target) {
        for (Py_ssize_t i = 0; i < n_; ++i) {
            target[i] = data_[i];
            data_[i] = nullptr;
        }
        return target;
    }

  private:
    // Small enough that zeroing it is a few stores, not a loop.
    static constexpr Py_ssize_t kInline = 8;
    Py_ssize_t n_;
    PyObject *inline_[kInline] = {};
    PyObject **data_;
};

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
void format_missing(NativeFunction *fn, const char *kind, const std::vector<PyObject *> &names) {
    std::string list;
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        PyObject *r = PyObject_Repr(names[i]);
        if (!r) return;
        const char *s = PyUnicode_AsUTF8(r);
        if (!s) {
            Py_DECREF(r);
            return;
        }
        if (i > 0) {
            if (n == 2) {
                list += " and ";
            } else {
                list += (i == n - 1) ? ", and " : ", ";
            }
        }
        list += s;
        Py_DECREF(r);
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", fn->qualname,
                 static_cast<Py_ssize_t>(n), kind, n == 1 ? "" : "s", list.c_str());
}

// The error for the unbound parameters among locals[from, to).
[[gnu::cold]] void report_missing(NativeFunction *fn, const char *kind, PyObject **locals, Py_ssize_t from,
                                  Py_ssize_t to) {
    std::vector<PyObject *> names;
    for (Py_ssize_t i = from; i < to; ++i) {
        if (!locals[i]) names.push_back(PyTuple_GET_ITEM(fn->varnames, i));
    }
    format_missing(fn, kind, names);
}

void too_many_positional(NativeFunction *fn, Py_ssize_t given, PyObject **locals) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = fn->argcount; i < fn->argcount + fn->kwonlyargcount; ++i) {
        if (locals[i]) ++kwonly_given;
    }
    Py_ssize_t defcount = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
    std::string sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = "from " + std::to_string(fn->argcount - defcount) + " to " + std::to_string(fn->argcount);
    } else {
        plural = fn->argcount != 1;
        sig = std::to_string(fn->argcount);
    }
    std::string kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") +
                     ")";
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given", fn->qualname, sig.c_str(),
                 plural ? "s" : "", given, kwonly_sig.c_str(), (given == 1 && !kwonly_given) ? "was" : "were");
}

// Positional-only names passed by keyword to a function without **kwargs.
bool positional_only_passed_as_keyword(NativeFunction *fn, PyObject *const *kwvalues_names, Py_ssize_t nkw) {
    std::string names;
    for (Py_ssize_t k = 0; k < fn->posonlyargcount; ++k) {
        PyObject *posonly = PyTuple_GET_ITEM(fn->varnames, k);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            int eq = PyObject_RichCompareBool(posonly, kwvalues_names[i], Py_EQ);
            if (eq < 0) return true;
            if (eq) {
                if (!names.empty()) names += ", ";
                names += PyUnicode_AsUTF8(posonly);
                break;
            }
        }
    }
    if (names.empty()) return false;
    PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%s'",
                 fn->qualname, names.c_str());
    return true;
}

// The 3.13 interpreter suggests the closest parameter name for a mistyped keyword.
PyObject *keyword_suggestion([[maybe_unused]] NativeFunction *fn, [[maybe_unused]] PyObject *keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *traceback = PyImport_ImportModule("traceback");
    if (!traceback) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *distance = PyObject_GetAttrString(traceback, "_levenshtein_distance");
    Py_DECREF(traceback);
    if (!distance) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t wrong_len = PyUnicode_GET_LENGTH(keyword);
    Py_ssize_t best = PY_SSIZE_T_MAX;  // the interpreter's own search starts without a limit
    PyObject *suggestion = nullptr;
    Py_ssize_t total = fn->argcount + fn->kwonlyargcount;
    for (Py_ssize_t i = fn->posonlyargcount; i < total; ++i) {
        PyObject *candidate = PyTuple_GET_ITEM(fn->varnames, i);
        if (PyUnicode_Compare(candidate, keyword) == 0) continue;
        Py_ssize_t max_distance = (PyUnicode_GET_LENGTH(candidate) + wrong_len + 3) * 2 / 6;
        if (best != PY_SSIZE_T_MAX && best - 1 < max_distance) max_distance = best - 1;
        PyObject *d = PyObject_CallFunction(distance, "OOn", keyword, candidate, max_distance);
        if (!d) {
            PyErr_Clear();
            break;
        }
        Py_ssize_t current = PyLong_AsSsize_t(d);
        Py_DECREF(d);
        if (current > max_distance) continue;
        if (!suggestion || current < best) {
            suggestion = candidate;
            best = current;
        }
    }
    Py_DECREF(distance);
    return suggestion;
#else
    return nullptr;
#endif
}

// Binds positional and keyword arguments into locals, as the interpreter does for a `def`.
bool bind(NativeFunction *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **locals) {
    const Py_ssize_t total = fn->argcount + fn->kwonlyargcount;
    PyObject *kwdict = nullptr;
    if (fn->has_varkw) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        locals[total + (fn->has_varargs ? 1 : 0)] = kwdict;
    }
    Py_ssize_t n = nargs < fn->argcount ? nargs : fn->argcount;
    for (Py_ssize_t j = 0; j < n; ++j) {
        Py_INCREF(args[j]);
        locals[j] = args[j];
    }
    if (fn->has_varargs) {
        PyObject *rest = PyTuple_New(nargs - n);
        if (!rest) return false;
        for (Py_ssize_t j = n; j < nargs; ++j) {
            Py_INCREF(args[j]);
            PyTuple_SET_ITEM(rest, j - n, args[j]);
        }
        locals[total] = rest;
    }
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        PyObject *const *kwvalues = args + nargs;
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
            PyObject *value = kwvalues[i];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", fn->qualname);
                return false;
            }
            Py_ssize_t j = fn->posonlyargcount;
            for (; j < total; ++j) {
                if (PyTuple_GET_ITEM(fn->varnames, j) == keyword) break;
            }
            if (j == total) {
                for (j = fn->posonlyargcount; j < total; ++j) {
                    int eq = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(fn->varnames, j), Py_EQ);
                    if (eq < 0) return false;
                    if (eq) break;
                }
            }
            if (j == total) {
                if (!kwdict) {
                    if (fn->posonlyargcount &&
                        positional_only_passed_as_keyword(fn, &PyTuple_GET_ITEM(kwnames, 0), nkw)) {
                        return false;
                    }
                    if (PyObject *suggestion = keyword_suggestion(fn, keyword)) {
                        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                                     fn->qualname, keyword, suggestion);
                    } else {
                        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->qualname,
                                     keyword);
                    }
                    return false;
                }
                if (PyDict_SetItem(kwdict, keyword, value) < 0) return false;
                continue;
            }
            if (locals[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->qualname, keyword);
                return false;
            }
            Py_INCREF(value);
            locals[j] = value;
        }
    }
    if (nargs > fn->argcount && !fn->has_varargs) {
        too_many_positional(fn, nargs, locals);
        return false;
    }
    if (nargs < fn->argcount) {
        const Py_ssize_t defcount = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
        const Py_ssize_t m = fn->argcount - defcount;
        for (Py_ssize_t i = nargs; i < m; ++i) {
            if (!locals[i]) {
                report_missing(fn, "positional", locals, nargs, m);
                return false;
            }
        }
        for (Py_ssize_t i = (n > m ? n - m : 0); i < defcount; ++i) {
            if (!locals[m + i]) {
                PyObject *def = PyTuple_GET_ITEM(fn->defaults, i);
                Py_INCREF(def);
                locals[m + i] = def;
            }
        }
    }
    if (fn->kwonlyargcount) {
        bool missing = false;
        for (Py_ssize_t i = fn->argcount; i < total; ++i) {
            if (locals[i]) continue;
            if (fn->kwdefaults) {
                PyObject *def = PyDict_GetItemWithError(fn->kwdefaults, PyTuple_GET_ITEM(fn->varnames, i));
                if (def) {
                    Py_INCREF(def);
                    locals[i] = def;
                    continue;
                }
                if (PyErr_Occurred()) return false;
            }
            missing = true;
        }
        if (missing) {
            report_missing(fn, "keyword-only", locals, fn->argcount, total);
            return false;
        }
    }
    return true;
}

// Binding for functions with positional parameters only, without taking references: the
// locals borrow from the caller's arguments and the defaults. Gives up (false, no error)
// on anything unusual; the full binding then runs and reports errors.
bool bind_borrowed(NativeFunction *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **locals) {
    const Py_ssize_t argcount = fn->argcount;
    if (argcount > kInlineLocals || nargs > argcount) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) locals[i] = args[i];
    for (Py_ssize_t i = nargs; i < argcount; ++i) locals[i] = nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t j = fn->posonlyargcount;
            while (j < argcount && PyTuple_GET_ITEM(fn->varnames, j) != keyword) ++j;
            if (j == argcount || locals[j]) return false;
            locals[j] = args[nargs + k];
        }
    }
    const Py_ssize_t defcount = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
    const Py_ssize_t first_default = argcount - defcount;
    for (Py_ssize_t i = nargs; i < argcount; ++i) {
        if (locals[i]) continue;
        if (i < first_default) return false;
        locals[i] = PyTuple_GET_ITEM(fn->defaults, i - first_default);
    }
    return true;
}

}  // namespace

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Exactly the positional parameters, nothing else to bind: the caller's arguments are the
    // locals, borrowed for the duration of the call. That is safe for the whole body: the
    // vectorcall protocol has the caller own every argument until the call returns (CPython's
    // own C functions rely on the same), and a body cannot rebind or release its parameters,
    // since Args only hands out new references to them.
    if (fn->plain_positional && !fn->is_async) {
        if (nargs == fn->argcount && (!kwnames || !PyTuple_GET_SIZE(kwnames))) return run_body(fn, args);
        PyObject *locals[kInlineLocals];
        if (bind_borrowed(fn, args, nargs, kwnames, locals)) {
            // The defaults tuple is held in case the body replaces __defaults__ while it runs.
            PyObject *defaults = fn->defaults;
            Py_XINCREF(defaults);
            PyObject *result = run_body(fn, locals);
            Py_XDECREF(defaults);
            return result;
        }
    }
    LocalsBuffer locals(fn->nlocals);
    if (!locals.data()) return nullptr;
    if (!bind(fn, args, nargs, kwnames, locals.data())) return nullptr;
    if (fn->is_async) {
        auto *owned = static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * (fn->nlocals ? fn->nlocals : 1)));
        if (!owned) return PyErr_NoMemory();
        return coroutine_new(fn, locals.release_to(owned));
    }
    return run_body(fn, locals.data());
}

namespace {

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    Py_VISIT(fn->varnames);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->code);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->dict);
    return 0;
}

int function_clear(PyObject *self) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    Py_CLEAR(fn->varnames);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->code);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->frame_code);
    Py_CLEAR(fn->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    if (fn->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

PyObject *function_repr(PyObject *self) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Attribute access -------------------------------------------------------------------------

#define FN(self) reinterpret_cast<NativeFunction *>(self)

PyObject *get_or_none(PyObject *value) {
    PyObject *v = value ? value : Py_None;
    Py_INCREF(v);
    return v;
}

int set_str_field(PyObject **field, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*field, value);
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return get_or_none(FN(self)->name); }
int set_name(PyObject *self, PyObject *value, void *) { return set_str_field(&FN(self)->name, value, "__name__"); }
PyObject *get_qualname(PyObject *self, void *) { return get_or_none(FN(self)->qualname); }
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_str_field(&FN(self)->qualname, value, "__qualname__");
}

PyObject *get_defaults(PyObject *self, void *) { return get_or_none(FN(self)->defaults); }
int set_defaults(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(FN(self)->defaults, value);
    return 0;
}
PyObject *get_kwdefaults(PyObject *self, void *) { return get_or_none(FN(self)->kwdefaults); }
int set_kwdefaults(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(FN(self)->kwdefaults, value);
    return 0;
}
PyObject *get_annotations(PyObject *self, void *) {
    auto *fn = FN(self);
    if (!fn->annotations) {
        fn->annotations = PyDict_New();
        if (!fn->annotations) return nullptr;
    }
    Py_INCREF(fn->annotations);
    return fn->annotations;
}
int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(FN(self)->annotations, value);
    return 0;
}
PyObject *get_code(PyObject *self, void *) { return get_or_none(FN(self)->code); }
PyObject *get_globals(PyObject *self, void *) { return get_or_none(FN(self)->globals); }
PyObject *get_builtins(PyObject *self, void *) { return get_or_none(FN(self)->builtins); }
PyObject *get_closure(PyObject *self, void *) { return get_or_none(FN(self)->closure); }
PyObject *get_doc(PyObject *self, void *) { return get_or_none(FN(self)->doc); }
int set_doc(PyObject *self, PyObject *value, void *) {
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(FN(self)->doc, value);
    return 0;
}
PyObject *get_module(PyObject *self, void *) { return get_or_none(FN(self)->module); }
int set_module(PyObject *self, PyObject *value, void *) {
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(FN(self)->module, value);
    return 0;
}
// asyncio.iscoroutinefunction before 3.12 also accepts this marker; sync functions have none.
PyObject *get_is_coroutine(PyObject *self, void *) {
    if (!FN(self)->is_async) {
        PyErr_SetString(PyExc_AttributeError, "_is_coroutine");
        return nullptr;
    }
    PyObject *coroutines = PyImport_ImportModule("asyncio.coroutines");
    if (!coroutines) return nullptr;
    PyObject *marker = PyObject_GetAttrString(coroutines, "_is_coroutine");
    Py_DECREF(coroutines);
    return marker;
}
#if PY_VERSION_HEX >= 0x030C0000
PyObject *get_type_params(PyObject *, void *) { return PyTuple_New(0); }
#endif

// copy and pickle treat a function as a global reference: by its qualified name.
PyObject *function_reduce(PyObject *self, PyObject *) {
    Py_INCREF(reinterpret_cast<NativeFunction *>(self)->qualname);
    return reinterpret_cast<NativeFunction *>(self)->qualname;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030C0000
    {"__type_params__", get_type_params, nullptr, nullptr, nullptr},
#endif
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef FN

}  // namespace

PyTypeObject NativeFunctionType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "function";
    t.tp_basicsize = sizeof(NativeFunction);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(NativeFunction, weakreflist);
    t.tp_getset = function_getset;
    t.tp_methods = function_methods;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(NativeFunction, dict);
    return t;
}();

PyObject *run_body(NativeFunction *fn, PyObject *const *locals) {
    RecursionGuard depth;
    if (!depth) return nullptr;
    PyObject *result = guarded([&]() -> PyObject * {
        Args args(locals, reinterpret_cast<PyObject *>(fn), fn->globals, fn->builtins);
        py::object value = fn->body(args);
        // An empty result is the body's `return raise(...)` / `return error()` when an error
        // is pending, and a plain `return` otherwise.
        if (!value) {
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        }
        return value.release().ptr();
    });
    if (!result) add_traceback_entry(fn);
    return result;
}

}  // namespace qm::detail

namespace qm {

using detail::NativeFunction;

namespace {

// Code object flags as the compiler sets them for a plain `def`.
constexpr int kCoOptimized = 0x0001;
constexpr int kCoNewLocals = 0x0002;
constexpr int kCoVarargs = 0x0004;
constexpr int kCoVarkeywords = 0x0008;
constexpr int kCoNested = 0x0010;
constexpr int kCoNofree = 0x0040;  // set by compilers before 3.11 only
constexpr int kCoCoroutine = 0x0080;

// A method's closure is the `__class__` cell that super() reads (ClassBody::class_cell): one
// cell, in a function whose qualified name continues a class's, not a function's "<locals>".
bool closure_is_class_cell(NativeFunction *fn, const std::string &qualname) {
    if (!fn->closure || PyTuple_GET_SIZE(fn->closure) != 1) return false;
    const size_t dot = qualname.rfind('.');
    if (dot == std::string::npos) return false;
    constexpr std::string_view locals = "<locals>";
    return !std::string_view(qualname).substr(0, dot).ends_with(locals);
}

py::object synthesize_code(NativeFunction *fn, py::dict globals, const std::string &qualname) {
    py::object file = globals.contains("__file__") ? py::object(globals["__file__"]) : py::none();
    std::string filename = py::isinstance<py::str>(file) ? file.cast<std::string>() : "<native>";
    PyCodeObject *empty = PyCode_NewEmpty(filename.c_str(), PyUnicode_AsUTF8(fn->name), 0);
    if (!empty) throw_python_error();
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(empty));
    int flags = kCoOptimized | kCoNewLocals;
    if (fn->has_varargs) flags |= kCoVarargs;
    if (fn->has_varkw) flags |= kCoVarkeywords;
#if PY_VERSION_HEX < 0x030B0000
    if (!fn->closure) flags |= kCoNofree;
#endif
    if (qualname.find("<locals>") != std::string::npos) flags |= kCoNested;
    if (fn->is_async) flags |= kCoCoroutine;
    py::dict changes;
    changes["co_argcount"] = fn->argcount;
    changes["co_posonlyargcount"] = fn->posonlyargcount;
    changes["co_kwonlyargcount"] = fn->kwonlyargcount;
    changes["co_varnames"] = py::reinterpret_borrow<py::tuple>(fn->varnames);
    changes["co_nlocals"] = fn->nlocals;
    changes["co_flags"] = flags;
    if (closure_is_class_cell(fn, qualname)) changes["co_freevars"] = py::make_tuple("__class__");
#if PY_VERSION_HEX >= 0x030B0000
    changes["co_qualname"] = qualname;
#else
    (void)qualname;
#endif
    return code.attr("replace")(**changes);
}

}  // namespace

py::object make_function(py::dict globals, FunctionDef def) {
    if (!detail::ready_types()) throw_python_error();
    auto *fn = PyObject_GC_New(NativeFunction, &detail::NativeFunctionType);
    if (!fn) throw_python_error();
    // Zero every object field first so that an error below leaves a valid object to free.
    std::memset(reinterpret_cast<char *>(fn) + sizeof(PyObject), 0, sizeof(NativeFunction) - sizeof(PyObject));
    py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));
    fn->vectorcall = detail::function_vectorcall;
    fn->body = def.body;
    fn->is_async = def.is_async;

    // Code-object order: positional, keyword-only, *args, **kwargs.
    std::vector<const Param *> positional, kwonly;
    const Param *varargs = nullptr, *varkw = nullptr;
    py::list defaults;
    py::dict kwdefaults;
    py::dict annotations;
    for (const Param &p : def.params) {
        switch (p.kind) {
            case ParamKind::positional_only:
                ++fn->posonlyargcount;
                [[fallthrough]];
            case ParamKind::positional_or_keyword:
                positional.push_back(&p);
                if (p.default_value) defaults.append(p.default_value);
                break;
            case ParamKind::var_positional:
                varargs = &p;
                break;
            case ParamKind::keyword_only:
                kwonly.push_back(&p);
                if (p.default_value) kwdefaults[py::str(p.name)] = p.default_value;
                break;
            case ParamKind::var_keyword:
                varkw = &p;
                break;
        }
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    }
    if (def.returns) annotations["return"] = def.returns;
    fn->argcount = static_cast<Py_ssize_t>(positional.size());
    fn->kwonlyargcount = static_cast<Py_ssize_t>(kwonly.size());
    fn->has_varargs = varargs != nullptr;
    fn->has_varkw = varkw != nullptr;
    fn->nlocals = fn->argcount + fn->kwonlyargcount + fn->has_varargs + fn->has_varkw;
    fn->plain_positional = fn->kwonlyargcount == 0 && !fn->has_varargs && !fn->has_varkw;

    py::tuple varnames(fn->nlocals);
    Py_ssize_t i = 0;
    auto add_name = [&](const Param *p) {
        PyObject *s = PyUnicode_InternFromString(p->name);
        if (!s) throw_python_error();
        PyTuple_SET_ITEM(varnames.ptr(), i++, s);
    };
    for (const Param *p : positional) add_name(p);
    for (const Param *p : kwonly) add_name(p);
    if (varargs) add_name(varargs);
    if (varkw) add_name(varkw);
    fn->varnames = varnames.release().ptr();

    std::string qualname = def.qualname.empty() ? def.name : def.qualname;
    fn->name = py::str(def.name).release().ptr();
    fn->qualname = py::str(qualname).release().ptr();
    fn->module = globals.contains("__name__") ? py::object(globals["__name__"]).release().ptr()
                                              : py::none().release().ptr();
    fn->doc = docstring(def.doc).release().ptr();
    fn->globals = globals.inc_ref().ptr();
    PyObject *builtins = PyEval_GetBuiltins();
    if (globals.contains("__builtins__")) {
        py::object b = globals["__builtins__"];
        if (PyModule_Check(b.ptr())) b = b.attr("__dict__");
        fn->builtins = b.release().ptr();
    } else {
        Py_XINCREF(builtins);
        fn->builtins = builtins;
    }
    fn->defaults = defaults.empty() ? nullptr : py::tuple(defaults).release().ptr();
    fn->kwdefaults = kwdefaults.empty() ? nullptr : kwdefaults.release().ptr();
    fn->annotations = annotations.release().ptr();
    fn->closure = def.closure && py::len(def.closure) ? def.closure.release().ptr() : nullptr;
    fn->code = synthesize_code(fn, globals, qualname).release().ptr();
    PyObject_GC_Track(self.ptr());
    return self;
}

}  // namespace qm
