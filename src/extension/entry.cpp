// The library's entry: a multi-phase module definition whose single execution step makes
// the package tree importable and runs the top package's statements.
#include <Python.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "extension/package_finder.h"

namespace qm {

namespace {

// Absolute directory of this library as the platform reports its location.
bool find_library_dir(std::string &out) {
    PyObject *path = nullptr;
#ifdef _WIN32
    HMODULE handle = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&find_library_dir), &handle)) {
        PyErr_SetFromWindowsErr(0);
        return false;
    }
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(handle, buffer, 32768);
    if (n == 0 || n >= 32768) {
        PyErr_SetFromWindowsErr(0);
        return false;
    }
    path = PyUnicode_FromWideChar(buffer, n);
#else
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&find_library_dir), &info) || !info.dli_fname) {
        PyErr_SetString(PyExc_ImportError, "quillmarsh cannot find the location of its library");
        return false;
    }
    path = PyUnicode_DecodeFSDefault(info.dli_fname);
#endif
    if (!path) return false;
    // os.path.dirname(os.path.abspath(path)): no symbolic link is resolved here.
    PyObject *os_path = PyImport_ImportModule("os.path");
    if (!os_path) {
        Py_DECREF(path);
        return false;
    }
    PyObject *absolute = PyObject_CallMethod(os_path, "abspath", "O", path);
    Py_DECREF(path);
    PyObject *dir = absolute ? PyObject_CallMethod(os_path, "dirname", "O", absolute) : nullptr;
    Py_XDECREF(absolute);
    Py_DECREF(os_path);
    if (!dir) return false;
    const char *s = PyUnicode_AsUTF8(dir);
    if (s) out = s;
    Py_DECREF(dir);
    return s != nullptr;
}

// The replacement spec is marked as initialising while the statements run, as the
// interpreter marks its own: other threads wait for the package, and circular imports get
// the interpreter's "partially initialized module" message.
void end_initializing(PyObject *module) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *spec = PyObject_GetAttrString(module, "__spec__");
    if (!spec || PyObject_SetAttrString(spec, "_initializing", Py_False) < 0) PyErr_Clear();
    Py_XDECREF(spec);
    PyErr_Restore(type, value, tb);
}

int exec_top_package(PyObject *module) {
    std::string dir;
    bool ok = find_library_dir(dir) && install_package_finder(dir) && set_module_attributes(module, "quillmarsh") &&
              run_module_statements(module, "quillmarsh");
    end_initializing(module);
    if (!ok) {
        // A failed top package leaves nothing behind; the next import starts over.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *modules = PyImport_GetModuleDict();
        if (PyDict_DelItemString(modules, "quillmarsh") < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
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
