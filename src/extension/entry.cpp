// The library's entry: a multi-phase module definition. Its creation step makes the top
// package a package before the interpreter puts it in sys.modules; its execution step makes
// the package tree importable and runs the top package's statements.
#include <Python.h>

#include <cerrno>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "extension/package_finder.h"
#include "runtime/runtime.h"
#include "runtime/saved_error.h"

namespace qm {

namespace {

#ifdef _WIN32
// Absolute directory of this library as the platform reports its location (GetFullPathNameW
// makes it absolute and normalises it without resolving links).
PyObject *library_dir() {
    HMODULE handle = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&library_dir), &handle)) {
        return PyErr_SetFromWindowsErr(0);
    }
    std::vector<wchar_t> name(32768), full(32768);
    DWORD n = GetModuleFileNameW(handle, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0 || n >= name.size()) return PyErr_SetFromWindowsErr(0);
    DWORD m = GetFullPathNameW(name.data(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (m == 0 || m >= full.size()) return PyErr_SetFromWindowsErr(0);
    std::wstring path(full.data(), m);
    size_t sep = path.find_last_of(L"\\/");
    if (sep != std::wstring::npos) path.erase(sep == 2 && path[1] == L':' ? 3 : sep);
    return PyUnicode_FromWideChar(path.data(), static_cast<Py_ssize_t>(path.size()));
}
#else
// os.path.normpath: "." and empty parts dropped, ".." folded, one leading slash kept (two
// when the path starts with exactly two).
std::string normpath(const std::string &path) {
    size_t leading = 0;
    while (leading < path.size() && path[leading] == '/') ++leading;
    std::string prefix = leading == 2 ? "//" : leading > 0 ? "/" : "";
    std::vector<std::string> parts;
    size_t start = leading;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (prefix.empty()) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

// os.path.dirname(os.path.abspath(<library file>)), computed without running Python code:
// the location as the dynamic loader reports it, made absolute; no symbolic link resolved.
PyObject *library_dir() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&library_dir), &info) || !info.dli_fname) {
        PyErr_SetString(PyExc_ImportError, "quillmarsh cannot find the location of its library");
        return nullptr;
    }
    std::string path = info.dli_fname;
    if (path.empty() || path[0] != '/') {
        std::vector<char> cwd(4096);
        while (!getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) return PyErr_SetFromErrno(PyExc_OSError);
            cwd.resize(cwd.size() * 2);
        }
        path = std::string(cwd.data()) + "/" + path;
    }
    path = normpath(path);
    size_t sep = path.rfind('/');
    path = sep == 0 ? "/" : path.substr(0, sep);
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}
#endif

#ifdef _WIN32
constexpr const char *kPackageDirSuffix = "\\quillmarsh";
#else
constexpr const char *kPackageDirSuffix = "/quillmarsh";
#endif

// The creation step. The interpreter puts the module in sys.modules soon after this returns,
// and another thread may import a submodule from then on, so the module is a package (it
// has __path__) and its finder is installed from the start.
PyObject *create_top_package(PyObject *spec, PyModuleDef *) noexcept {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "quillmarsh cannot be imported in a subinterpreter");
        return nullptr;
    }
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject *dir = library_dir();
    PyObject *package_dir = dir ? PyUnicode_FromFormat("%U%s", dir, kPackageDirSuffix) : nullptr;
    // The finder goes on sys.meta_path now too, so that a submodule imported by another
    // thread the moment the package appears is found. Installing it may run Python code;
    // that is safe here, since no other thread can see the module yet.
    const char *dir_utf8 = package_dir ? PyUnicode_AsUTF8(dir) : nullptr;
    if (!dir_utf8 || !install_package_finder(dir_utf8)) Py_CLEAR(package_dir);
    Py_XDECREF(dir);
    PyObject *path = package_dir ? PyList_New(1) : nullptr;
    if (path) {
        PyList_SET_ITEM(path, 0, package_dir);
        package_dir = nullptr;
    }
    Py_XDECREF(package_dir);
    if (!path || PyObject_SetAttrString(module, "__path__", path) < 0) {
        Py_XDECREF(path);
        Py_DECREF(module);
        return nullptr;
    }
    Py_DECREF(path);
    return module;
}

// The library directory, from the __path__ the creation step gave the module.
bool library_dir_of(PyObject *module, std::string &out) {
    PyObject *path = PyObject_GetAttrString(module, "__path__");
    if (!path) return false;
    bool ok = false;
    if (PyList_Check(path) && PyList_GET_SIZE(path) >= 1 && PyUnicode_Check(PyList_GET_ITEM(path, 0))) {
        if (const char *s = PyUnicode_AsUTF8(PyList_GET_ITEM(path, 0))) {
            out = s;
            out.resize(out.size() - std::char_traits<char>::length(kPackageDirSuffix));
            ok = true;
        }
    } else {
        PyErr_SetString(PyExc_ImportError, "quillmarsh.__path__ must be the list its creation step made");
    }
    Py_DECREF(path);
    return ok;
}

// The replacement spec is marked as initialising while the statements run, as the
// interpreter marks its own: other threads wait for the package, and circular imports get
// the interpreter's "partially initialized module" message.
void end_initializing(PyObject *module) noexcept {
    SavedError pending;
    PyObject *spec = PyObject_GetAttrString(module, "__spec__");
    if (!spec || PyObject_SetAttrString(spec, "_initializing", Py_False) < 0) PyErr_Clear();
    Py_XDECREF(spec);
}

int exec_top_package(PyObject *module) noexcept {
    std::string dir;
    PyObject *finder = nullptr;
    bool ok = start_runtime() && library_dir_of(module, dir) && (finder = install_package_finder(dir)) &&
              set_module_attributes(finder, module, "quillmarsh") && run_module_statements(module, "quillmarsh");
    end_initializing(module);
    if (!ok) {
        // A failed top package leaves nothing behind; the next import starts over.
        SavedError pending;
        PyObject *modules = PyImport_GetModuleDict();
        if (PyDict_DelItemString(modules, "quillmarsh") < 0) PyErr_Clear();
        return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_top_package)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_top_package)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "quillmarsh",  // m_name
    nullptr,       // m_doc
    0,             // m_size
    nullptr,       // m_methods
    slots,         // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace

}  // namespace qm

PyMODINIT_FUNC PyInit_quillmarsh(void) { return PyModuleDef_Init(&qm::definition); }
