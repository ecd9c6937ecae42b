// The finder on sys.meta_path that serves the package's modules from this library.
#pragma once

#include <Python.h>

#include <string>

namespace qm {

// Registers the finder at sys.meta_path position 2, once per process. `library_dir` is the
// absolute directory holding the library file.
bool install_package_finder(const std::string &library_dir);

// The finder object (borrowed), or NULL before install_package_finder.
PyObject *package_finder();

// The module attributes of a table row: __file__/__path__/__spec__/... before its statements run.
bool set_module_attributes(PyObject *module, const char *name);

// Runs the statements of a table row in `module`'s namespace.
bool run_module_statements(PyObject *module, const char *name);

}  // namespace qm
