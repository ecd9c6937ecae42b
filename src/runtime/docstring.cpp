// The docstring layout rule: a multi-line docstring is kept as written, except that the
// 3.13 compiler drops the line feed and indentation before the first text.
#include "runtime/runtime.h"

namespace qm {

py::object docstring(const char *text) {
    if (!text) return py::none();
#if PY_VERSION_HEX >= 0x030D0000
    std::string s(text);
    if (!s.empty() && s.front() == '\n') {
        size_t first = s.find_first_not_of(" \t", 1);
        s.erase(0, first == std::string::npos ? s.size() : first);
    }
    return py::str(s);
#else
    return py::str(text);
#endif
}

}  // namespace qm
