// The path hook that shows the package's directories to path-entry users (pkgutil's
// iter_modules and walk_packages, pydoc) as holding the modules of the table, as a
// pure-Python package's directories hold its files.
#pragma once

#include <Python.h>

#include <string>

namespace qm {

// Puts the hook at the front of this interpreter's sys.path_hooks, in place of one installed
// before, and drops what sys.path_importer_cache holds for the package's directories.
// `finder` is the package finder; `library_dir` the absolute directory holding the library.
bool install_path_hook(PyObject *finder, const std::string &library_dir);

}  // namespace qm
