// Binding a call's arguments to a native function's parameters, with the interpreter's
// TypeError texts for every way a call can fail to match.
#include "runtime/binding.h"

#include <string>
#include <vector>

namespace qm::detail {

namespace {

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

// The keyword-only defaults by parameter, kept on the function under the guard of its
// __kwdefaults__ dict; NULL when they are not kept (no exact dict, a dict whose tag does not
// follow its stores, too many parameters, or keys whose comparison could run code): the
// caller then looks each default up itself, in the interpreter's order. Filling the cache
// looks every default up at once, which only a lookup that runs no code allows.
const NativeFunction::KwDefaultsSeen *kwdefaults_seen(NativeFunction *fn) {
    PyObject *dict = fn->kwdefaults;
    NativeFunction::KwDefaultsSeen &seen = fn->kwdefaults_seen;
    if (!dict || !PyDict_CheckExact(dict) || fn->kwonlyargcount > NativeFunction::kCachedKwDefaults) return nullptr;
    if (seen.dict.holds(dict)) [[likely]]
        return &seen;
    if (!DictGuard::trackable(dict) || !str_keys_only(dict)) return nullptr;  // what record() takes
    const uint64_t version = DictGuard::version_of(dict);
    PyObject *found[NativeFunction::kCachedKwDefaults] = {};
    for (Py_ssize_t k = 0; k < fn->kwonlyargcount; ++k) {
        found[k] = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(fn->varnames, fn->argcount + k));
        if (!found[k] && PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    Released<NativeFunction::kCachedKwDefaults + 1> released;
    released.add(seen.dict.record(dict, version));
    for (Py_ssize_t k = 0; k < NativeFunction::kCachedKwDefaults; ++k) released.add(seen.values[k].exchange(found[k]));
    return seen.dict.recorded() ? &seen : nullptr;
}

}  // namespace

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
        bool defaults_read = false;
        const NativeFunction::KwDefaultsSeen *seen = nullptr;  // the kept defaults, read once a parameter needs one
        PyObject *kwdefaults = nullptr;  // held while the lookups run: a key's __eq__ may replace it
        for (Py_ssize_t i = fn->argcount; i < total; ++i) {
            if (locals[i]) continue;
            if (!defaults_read) {
                seen = kwdefaults_seen(fn);
                kwdefaults = seen ? nullptr : Py_XNewRef(fn->kwdefaults);
                defaults_read = true;
            }
            // Each default is taken as soon as it is found, as the interpreter does: a later
            // lookup may run a key's __eq__, which may remove it from the dict.
            PyObject *def = nullptr;
            if (seen) {
                def = seen->values[i - fn->argcount].get();
            } else if (kwdefaults) {
                def = PyDict_GetItemWithError(kwdefaults, PyTuple_GET_ITEM(fn->varnames, i));
                if (!def && PyErr_Occurred()) {
                    Py_DECREF(kwdefaults);
                    return false;
                }
            }
            if (!def) {
                missing = true;
                continue;
            }
            Py_INCREF(def);
            locals[i] = def;
        }
        Py_XDECREF(kwdefaults);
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


}  // namespace qm::detail
