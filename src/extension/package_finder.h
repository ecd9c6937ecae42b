// The finder on sys.meta_path that serves the package's modules from this library.
#pragma once

#include <Python.h>

#include <string>

#include "extension/module_table.h"

namespace qm {

// Puts the finder on this interpreter's sys.meta_path at position 2, unless one is there
// already. `library_dir` is the absolute directory holding the library file. Returns the
// finder (borrowed; sys.meta_path holds it), or NULL with an error set.
PyObject *install_package_finder(const std::string &library_dir);

// The spec of a table row as the finder makes it (a new reference), or NULL with an error set.
// The path hook answers with it for the rows of a package directory it is asked about.
PyObject *table_spec(PyObject *finder, const ModuleRow &row);

// The module attributes of a table row: __file__/__path__/__spec__/... before its statements run.
bool set_module_attributes(PyObject *finder, PyObject *module, const char *name);

// Runs the statements of a table row in `module`'s namespace.
bool run_module_statements(PyObject *module, const char *name);

}  // namespace qm
