// The native function type: binding, calling, introspection.
#include "runtime/native_function.h"

#include "runtime/binding.h"
#include "runtime/recursion_guard.h"

#include <structmember.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/traceback.h"

namespace qm::detail {

namespace {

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

  private:
    // Small enough that zeroing it is a few stores, not a loop.
    static constexpr Py_ssize_t kInline = 8;
    Py_ssize_t n_;
    PyObject *inline_[kInline] = {};
    PyObject **data_;
};

// A function the garbage collector has cleared has nothing left to run.
[[gnu::cold]] PyObject *cleared_function() {
    PyErr_SetString(PyExc_RuntimeError, "cannot call a function cleared by the garbage collector");
    return nullptr;
}

// The positional call that does not match the parameters one to one: defaults, keywords,
// or an error to report.
[[gnu::noinline]] PyObject *positional_with_binding(NativeFunction *fn, PyObject *const *args, Py_ssize_t nargs,
                                                    PyObject *kwnames) noexcept {
    PyObject *borrowed[kInlineLocals];
    if (bind_borrowed(fn, args, nargs, kwnames, borrowed)) {
        // The defaults tuple is held in case the body replaces __defaults__ while it runs.
        PyObject *defaults = fn->defaults;
        Py_XINCREF(defaults);
        PyObject *result = run_body(fn, borrowed);
        Py_XDECREF(defaults);
        return result;
    }
    LocalsBuffer locals(fn->nlocals);
    if (!locals.data() || !bind(fn, args, nargs, kwnames, locals.data())) return nullptr;
    return run_body(fn, locals.data());
}

// A plain `def f(a, b=1)`: positional parameters only, not async.
PyObject *vectorcall_positional(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    if (!fn->globals) [[unlikely]]
        return cleared_function();
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Exactly the positional parameters, nothing else to bind: the caller's arguments are the
    // locals, borrowed for the duration of the call. That is safe for the whole body: the
    // vectorcall protocol has the caller own every argument until the call returns (CPython's
    // own C functions rely on the same), and a body cannot rebind or release its parameters,
    // since Args only hands out new references to them.
    if (nargs == fn->argcount && (!kwnames || !PyTuple_GET_SIZE(kwnames))) [[likely]]
        return run_body(fn, args);
    return positional_with_binding(fn, args, nargs, kwnames);
}

// Keyword-only parameters, *args or **kwargs: the full binding into owned locals.
PyObject *vectorcall_general(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    if (!fn->globals) [[unlikely]]
        return cleared_function();
    LocalsBuffer locals(fn->nlocals);
    if (!locals.data() || !bind(fn, args, PyVectorcall_NARGS(nargsf), kwnames, locals.data())) return nullptr;
    return run_body(fn, locals.data());
}

// An `async def`: the arguments are bound into the coroutine, which runs the body later.
PyObject *vectorcall_async(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    if (!fn->globals) [[unlikely]]
        return cleared_function();
    return coroutine_new(fn, args, PyVectorcall_NARGS(nargsf), kwnames);
}

}  // namespace

vectorcallfunc vectorcall_for(const NativeFunction *fn) {
    if (fn->is_async) return vectorcall_async;
    return fn->plain_positional ? vectorcall_positional : vectorcall_general;
}

namespace {

int function_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
#define QM_VISIT_OBJECT(field, copy) Py_VISIT(fn->field);
    QM_NATIVE_FUNCTION_OBJECTS(QM_VISIT_OBJECT)
#undef QM_VISIT_OBJECT
#define QM_VISIT_CACHE(field) \
    if (int r = fn->field.visit(visit, arg)) return r;
    QM_NATIVE_FUNCTION_CACHES(QM_VISIT_CACHE)
#undef QM_VISIT_CACHE
    return 0;
}

int function_clear(PyObject *self) noexcept {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
#define QM_CLEAR_OBJECT(field, copy) Py_CLEAR(fn->field);
    QM_NATIVE_FUNCTION_OBJECTS(QM_CLEAR_OBJECT)
#undef QM_CLEAR_OBJECT
#define QM_CLEAR_CACHE(field) fn->field.clear();
    QM_NATIVE_FUNCTION_CACHES(QM_CLEAR_CACHE)
#undef QM_CLEAR_CACHE
    return 0;
}

void function_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    if (fn->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

PyObject *function_repr(PyObject *self) noexcept {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Attribute access -------------------------------------------------------------------------

#define FN(self) reinterpret_cast<NativeFunction *>(self)

PyObject *get_or_none(PyObject *value) noexcept {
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

PyObject *get_name(PyObject *self, void *) noexcept { return get_or_none(FN(self)->name); }
int set_name(PyObject *self, PyObject *value, void *) noexcept { return set_str_field(&FN(self)->name, value, "__name__"); }
PyObject *get_qualname(PyObject *self, void *) noexcept { return get_or_none(FN(self)->qualname); }
int set_qualname(PyObject *self, PyObject *value, void *) noexcept {
    return set_str_field(&FN(self)->qualname, value, "__qualname__");
}

PyObject *get_defaults(PyObject *self, void *) noexcept { return get_or_none(FN(self)->defaults); }
int set_defaults(PyObject *self, PyObject *value, void *) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(FN(self)->defaults, value);
    return 0;
}
PyObject *get_kwdefaults(PyObject *self, void *) noexcept { return get_or_none(FN(self)->kwdefaults); }
int set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(FN(self)->kwdefaults, value);
    return 0;
}
// A function made by a def statement in a body carries its annotations as the pairs
// (name, value, ...) until they are read, as the interpreter's own functions do: the dict
// is made on first use.
PyObject *get_annotations(PyObject *self, void *) noexcept {
    auto *fn = FN(self);
    if (!fn->annotations || PyTuple_CheckExact(fn->annotations)) {
        PyObject *dict = PyDict_New();
        if (!dict) return nullptr;
        PyObject *pairs = fn->annotations;
        for (Py_ssize_t i = 0; pairs && i + 1 < PyTuple_GET_SIZE(pairs); i += 2) {
            if (PyDict_SetItem(dict, PyTuple_GET_ITEM(pairs, i), PyTuple_GET_ITEM(pairs, i + 1)) < 0) {
                Py_DECREF(dict);
                return nullptr;
            }
        }
        Py_XSETREF(fn->annotations, dict);
    }
    Py_INCREF(fn->annotations);
    return fn->annotations;
}
int set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(FN(self)->annotations, value);
    return 0;
}
PyObject *get_code(PyObject *self, void *) noexcept { return get_or_none(FN(self)->code); }
PyObject *get_globals(PyObject *self, void *) noexcept { return get_or_none(FN(self)->globals); }
PyObject *get_builtins(PyObject *self, void *) noexcept { return get_or_none(FN(self)->builtins); }
PyObject *get_closure(PyObject *self, void *) noexcept { return get_or_none(FN(self)->closure); }
PyObject *get_doc(PyObject *self, void *) noexcept { return get_or_none(FN(self)->doc); }
int set_doc(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(FN(self)->doc, value);
    return 0;
}
PyObject *get_module(PyObject *self, void *) noexcept { return get_or_none(FN(self)->module); }
int set_module(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(FN(self)->module, value);
    return 0;
}
// asyncio.iscoroutinefunction before 3.12 also accepts this marker; sync functions have none.
PyObject *get_is_coroutine(PyObject *self, void *) noexcept {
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
PyObject *get_type_params(PyObject *, void *) noexcept { return PyTuple_New(0); }
#endif

// copy and pickle treat a function as a global reference: by its qualified name.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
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
    if (!result) [[unlikely]]
        add_traceback_entry(fn);
    return result;
}

}  // namespace qm::detail

namespace qm {

using detail::Held;
using detail::NativeFunction;
using detail::PerInterpreter;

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

py::object synthesize_code(NativeFunction *fn, PyObject *filename, const std::string &qualname) {
    PyObject *name = PyUnicode_AsUTF8String(fn->name);
    if (!name) throw_python_error();
    py::object name_bytes = py::reinterpret_steal<py::object>(name);
    PyCodeObject *empty = PyCode_NewEmpty(filename ? PyUnicode_AsUTF8(filename) : "<native>",
                                          PyBytes_AS_STRING(name_bytes.ptr()), 0);
    if (!empty) throw_python_error();
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(empty));
    int flags = kCoOptimized | kCoNewLocals;
    if (fn->has_varargs) flags |= kCoVarargs;
    if (fn->has_varkw) flags |= kCoVarkeywords;
    const bool class_cell = closure_is_class_cell(fn, qualname);
#if PY_VERSION_HEX < 0x030B0000
    // The compiler sets CO_NOFREE before 3.11 for a code object without free variables.
    if (!class_cell) flags |= kCoNofree;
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
    if (class_cell) changes["co_freevars"] = py::make_tuple("__class__");
#if PY_VERSION_HEX >= 0x030B0000
    changes["co_qualname"] = qualname;
#endif
    return code.attr("replace")(**changes);
}

// What stays the same each time a `def` runs: the code object and the names and texts it
// carries. A nested `def` (a function made per call of its enclosing function) reuses them,
// as the interpreter reuses the code object of a nested function.
struct Prototype {
    Held varnames, name, qualname, doc, code;
};

struct PrototypeKey {
    Body body;
    std::string text;  // qualname, file name, the parameters and the closure's shape
    bool operator==(const PrototypeKey &) const = default;
};

struct PrototypeKeyHash {
    size_t operator()(const PrototypeKey &k) const noexcept {
        return std::hash<std::string>()(k.text) ^ std::hash<const void *>()(reinterpret_cast<const void *>(k.body));
    }
};

// The prototypes of this interpreter: kept for its life (they are the functions' constants).
using Prototypes = std::unordered_map<PrototypeKey, Prototype, PrototypeKeyHash>;
PerInterpreter<Prototypes> &prototypes() {
    // Never destroyed: at process exit the interpreter is gone, and so are the objects.
    static auto &cache = *new PerInterpreter<Prototypes>();
    return cache;
}

PyObject *global_or_null(PyObject *globals, const Name &key) {
    PyObject *v = PyDict_GetItemWithError(globals, key.ptr());
    if (!v && PyErr_Occurred()) throw_python_error();
    return v;
}

}  // namespace

py::object make_function(py::dict globals, FunctionDef def) {
    if (!detail::ready_types()) throw_python_error();
    auto *fn = PyObject_GC_New(NativeFunction, &detail::NativeFunctionType);
    if (!fn) throw_python_error();
    // Zero every object field first so that an error below leaves a valid object to free.
    std::memset(reinterpret_cast<char *>(fn) + sizeof(PyObject), 0, sizeof(NativeFunction) - sizeof(PyObject));
    py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));
    fn->body = def.body;
    fn->is_async = def.is_async;

    // Code-object order: positional, keyword-only, *args, **kwargs.
    const Param *ordered[64];
    if (def.params.size() > 64) {
        PyErr_SetString(PyExc_SystemError, "a native function takes at most 64 parameters");
        throw_python_error();
    }
    Py_ssize_t n = 0, ndefaults = 0, nkwdefaults = 0;
    const Param *varargs = nullptr, *varkw = nullptr;
    for (const Param &p : def.params) {
        if (p.kind == ParamKind::positional_only) ++fn->posonlyargcount;
        if (p.kind == ParamKind::positional_only || p.kind == ParamKind::positional_or_keyword) {
            ordered[n++] = &p;
            if (p.default_value) ++ndefaults;
        }
        if (p.kind == ParamKind::var_positional) varargs = &p;
        if (p.kind == ParamKind::var_keyword) varkw = &p;
    }
    fn->argcount = n;
    for (const Param &p : def.params) {
        if (p.kind != ParamKind::keyword_only) continue;
        ordered[n++] = &p;
        if (p.default_value) ++nkwdefaults;
    }
    fn->kwonlyargcount = n - fn->argcount;
    if (varargs) ordered[n++] = varargs;
    if (varkw) ordered[n++] = varkw;
    fn->has_varargs = varargs != nullptr;
    fn->has_varkw = varkw != nullptr;
    fn->nlocals = n;
    fn->plain_positional = fn->kwonlyargcount == 0 && !fn->has_varargs && !fn->has_varkw;
    fn->closure = def.closure && PyTuple_GET_SIZE(def.closure.ptr()) ? def.closure.release().ptr() : nullptr;

    PyObject *g = globals.ptr();
    PyObject *filename = global_or_null(g, "__file__"_n);
    if (filename && !PyUnicode_Check(filename)) filename = nullptr;
    std::string qualname = def.qualname.empty() ? def.name : def.qualname;

    PrototypeKey key{def.body, qualname};
    key.text += '\0';
    if (filename) key.text += PyUnicode_AsUTF8(filename);
    key.text += '\0';
    for (Py_ssize_t i = 0; i < n; ++i) {
        key.text += static_cast<char>('0' + static_cast<int>(ordered[i]->kind));
        key.text += ordered[i]->name;
        key.text += ',';
    }
    key.text += fn->is_async ? 'a' : 's';
    key.text += fn->closure ? static_cast<char>('0' + PyTuple_GET_SIZE(fn->closure)) : '0';
    if (def.doc) key.text += def.doc;
    key.text += '\0';
    key.text += def.name;

    auto &cache = prototypes().get();
    auto found = cache.find(key);
    if (found == cache.end()) {
        py::tuple varnames(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *s = PyUnicode_InternFromString(ordered[i]->name);
            if (!s) throw_python_error();
            PyTuple_SET_ITEM(varnames.ptr(), i, s);
        }
        py::str name(def.name), qual(qualname);
        py::object doc = docstring(def.doc);
        fn->varnames = Py_NewRef(varnames.ptr());
        fn->name = Py_NewRef(name.ptr());
        fn->qualname = Py_NewRef(qual.ptr());
        py::object code = synthesize_code(fn, filename, qualname);
        found = cache.try_emplace(std::move(key)).first;
        Prototype &proto = found->second;
        for (auto [held, object] : {std::pair<Held *, PyObject *>{&proto.varnames, varnames.ptr()},
                                    {&proto.name, name.ptr()},
                                    {&proto.qualname, qual.ptr()},
                                    {&proto.doc, doc.ptr()},
                                    {&proto.code, code.ptr()}}) {
            Py_XDECREF(held->exchange(object));
        }
    } else {
        fn->varnames = Py_NewRef(found->second.varnames.get());
        fn->name = Py_NewRef(found->second.name.get());
        fn->qualname = Py_NewRef(found->second.qualname.get());
    }
    fn->doc = Py_NewRef(found->second.doc.get());
    fn->code = Py_NewRef(found->second.code.get());

    // What a `def` evaluates each time it runs: defaults, annotations, the module's names.
    PyObject *varnames = fn->varnames;
    if (ndefaults) {
        py::tuple defaults(ndefaults);
        Py_ssize_t d = 0;
        for (Py_ssize_t i = 0; i < fn->argcount; ++i) {
            if (ordered[i]->default_value) PyTuple_SET_ITEM(defaults.ptr(), d++, ordered[i]->default_value.inc_ref().ptr());
        }
        fn->defaults = defaults.release().ptr();
    }
    if (nkwdefaults) {
        py::dict kwdefaults;
        for (Py_ssize_t i = fn->argcount; i < fn->argcount + fn->kwonlyargcount; ++i) {
            if (!ordered[i]->default_value) continue;
            if (PyDict_SetItem(kwdefaults.ptr(), PyTuple_GET_ITEM(varnames, i), ordered[i]->default_value.ptr()) < 0) {
                throw_python_error();
            }
        }
        fn->kwdefaults = kwdefaults.release().ptr();
    }
    py::dict annotations;
    for (const Param &p : def.params) {
        if (!p.annotation) continue;
        Py_ssize_t i = 0;
        while (ordered[i] != &p) ++i;
        if (PyDict_SetItem(annotations.ptr(), PyTuple_GET_ITEM(varnames, i), p.annotation.ptr()) < 0) {
            throw_python_error();
        }
    }
    if (def.returns && PyDict_SetItem(annotations.ptr(), "return"_n.ptr(), def.returns.ptr()) < 0) throw_python_error();
    fn->annotations = annotations.release().ptr();

    PyObject *module = global_or_null(g, "__name__"_n);
    fn->module = Py_NewRef(module ? module : Py_None);
    fn->globals = Py_NewRef(g);
    PyObject *builtins = global_or_null(g, "__builtins__"_n);
    if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (!builtins) builtins = PyEval_GetBuiltins();
    fn->builtins = Py_XNewRef(builtins);
    fn->vectorcall = detail::vectorcall_for(fn);
    PyObject_GC_Track(self.ptr());
    py::object result = self;
    for (auto it = def.decorators.rbegin(); it != def.decorators.rend(); ++it) result = call(*it, result);
    return result;
}

}  // namespace qm
