// Class statements through the standard protocol: bases resolved, metaclass chosen,
// __prepare__ called, the body run in statement order, the metaclass called, then the
// decorators applied bottom-up. types.new_class performs the protocol's steps.
#include "runtime/native_function.h"

namespace qm {

py::object ClassBody::operator()(const char *name) const {
    py::str key(name);
    PyObject *v = PyObject_GetItem(ns_.ptr(), key.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_python_error();
    PyErr_Clear();
    return Scope(globals_)(name);
}

void ClassBody::set(const char *name, py::handle value) const {
    if (PyObject_SetItem(ns_.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw_python_error();
}

void ClassBody::annotate(const char *name, py::handle annotation, py::handle value) const {
    py::str key("__annotations__");
    PyObject *ann = PyObject_GetItem(ns_.ptr(), key.ptr());
    if (!ann) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_python_error();
        PyErr_Clear();
        ann = PyDict_New();
        if (!ann || PyObject_SetItem(ns_.ptr(), key.ptr(), ann) < 0) {
            Py_XDECREF(ann);
            throw_python_error();
        }
    }
    py::object annotations = py::reinterpret_steal<py::object>(ann);
    if (value) set(name, value);
    annotations[py::str(name)] = annotation;
}

py::object ClassBody::def(FunctionDef def) const {
    std::string name = def.name;
    if (def.qualname.empty()) def.qualname = qualname_ + "." + name;
    py::object fn = make_function(globals_, std::move(def));
    set(name.c_str(), fn);
    return fn;
}

py::object ClassBody::class_cell() {
    if (!cell_) {
        PyObject *cell = PyCell_New(nullptr);
        if (!cell) throw_python_error();
        cell_ = py::reinterpret_steal<py::object>(cell);
    }
    return cell_;
}

py::object make_class(py::dict globals, ClassDef def) {
    std::string qualname = def.qualname.empty() ? def.name : def.qualname;
    py::object module_name = globals.contains("__name__") ? py::object(globals["__name__"]) : py::none();
    const char *doc = def.doc;
    ClassBodyFn body = std::move(def.body);
    py::object cell;
    py::cpp_function exec_body([&](py::object ns) {
        ClassBody b(ns, globals, qualname);
        b.set("__module__", module_name);
        b.set("__qualname__", py::str(qualname));
        if (doc) b.set("__doc__", docstring(doc));
        if (body) body(b);
        // type.__new__ fills the __class__ cell that methods calling super() read.
        if (b.has_class_cell()) b.set("__classcell__", b.class_cell());
    });
    py::object types = py::module_::import("types");
    py::object cls = types.attr("new_class")(py::str(def.name), def.bases ? def.bases : py::tuple(),
                                             def.keywords ? def.keywords : py::dict(), exec_body);
    for (auto it = def.decorators.rbegin(); it != def.decorators.rend(); ++it) cls = (*it)(cls);
    return cls;
}

}  // namespace qm
