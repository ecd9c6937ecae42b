// quillmarsh.common.i18n: the translation catalogue and its lookup `t`.
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// `with manager as f: block(f)`: __exit__ runs however the block ends, and an
// exception leaves the block unless __exit__ says it is handled.
template <class Block>
void with_statement(const py::object &manager, Block block) {
    py::object exit = manager.attr("__exit__");
    py::object entered = manager.attr("__enter__")();
    try {
        block(entered);
    } catch (...) {
        Caught e;
        PyObject *tb = PyException_GetTraceback(e.value().ptr());
        py::object trace = tb ? py::reinterpret_steal<py::object>(tb) : py::none();
        if (!truthy(exit(py::type::of(e.value()), e.value(), trace))) e.reraise();
        return;
    }
    exit(py::none(), py::none(), py::none());
}

py::object I18n___init__(Args &a) {
    py::object self = a[0];
    self.attr("locales") = py::dict();
    self.attr("current_language") = a.global("settings"_n).attr("I18N_DEFAULT_LANGUAGE");
    return py::none();
}

py::object I18n_load_locales(Args &a) {
    py::object self = a[0];
    py::list patterns;
    for (const char *pattern : {"*.json", "*.yaml", "*.yml"}) {
        patterns.append(a.global("os"_n).attr("path").attr("join")(a.global("LOCALE_DIR"_n), pattern));
    }
    py::list lang_files;
    for (py::handle pattern : patterns) {
        lang_files.attr("extend")(a.global("glob"_n).attr("glob")(pattern));
    }
    for (py::handle lang_file : lang_files) {
        py::object file = a.global("open"_n)(lang_file, "r", py::arg("encoding") = "utf-8");
        with_statement(file, [&](const py::object &f) {
            py::object lang = a.global("Path"_n)(lang_file).attr("stem");
            py::object file_type = a.global("Path"_n)(lang_file).attr("suffix")[py::slice(1, {}, {})];
            if (file_type.equal(py::str("json"))) {
                py::object document = a.global("json"_n).attr("loads")(f.attr("read")());
                self.attr("locales")[lang] = document;
            } else if (file_type.equal(py::str("yaml")) || file_type.equal(py::str("yml"))) {
                py::object document = a.global("yaml"_n).attr("full_load")(f.attr("read")());
                self.attr("locales")[lang] = document;
            }
            // Any other suffix (a capitalised one matched on Windows) is skipped.
        });
    }
    return py::none();
}

py::object I18n_t(Args &a) {
    py::object self = a[0];
    py::object key = a[1];
    py::object default_ = a[2];
    py::dict kwargs = a[3];

    py::object keys = key.attr("split")(".");
    py::object translation;
    try {
        translation = self.attr("locales")[self.attr("current_language")];
    } catch (...) {
        Caught missing_language;
        if (!missing_language.matches(a.global("KeyError"_n))) missing_language.reraise();
        keys = py::str("error.language_not_found").attr("split")(".");
        translation = self.attr("locales")[a.global("settings"_n).attr("I18N_DEFAULT_LANGUAGE")];
    }
    for (py::handle k : keys) {
        if (py::bool_(a.global("isinstance"_n)(translation, a.global("dict"_n))) && translation.contains(k)) {
            translation = translation[k];
        } else {
            bool pydantic = py::object(keys[py::int_(0)]).equal(py::str("pydantic"));
            translation = pydantic ? py::object(py::none()) : key;
            break;
        }
    }
    if (py::bool_(translation) && py::bool_(kwargs)) {
        translation = translation.attr("format")(**kwargs);
    }
    return py::bool_(translation) ? translation : default_;
}

}  // namespace

void exec_quillmarsh_common_i18n(Scope &g) {
    g.import("glob");
    g.import("json");
    g.import("os");

    g.from_import("pathlib", {"Path"});
    g.from_import("typing", {"Any"});

    g.import("yaml");

    g.from_import("quillmarsh.core.conf", {"settings"});
    g.from_import("quillmarsh.core.path_conf", {"LOCALE_DIR"});

    g.cls(ClassDef{
        .name = "I18n",
        .doc = "国际化管理器",
        .body =
            [](ClassBody &b) {
                b.def(FunctionDef{.name = "__init__", .params = {{.name = "self"}}, .body = &I18n___init__});
                b.def(FunctionDef{
                    .name = "load_locales", .params = {{.name = "self"}}, .doc = "加载语言文本", .body = &I18n_load_locales});
                b.def(FunctionDef{
                    .name = "t",
                    .params = {{.name = "self"},
                               {.name = "key", .annotation = b("str")},
                               {.name = "default", .annotation = b("Any") | py::none(), .default_value = py::none()},
                               {.name = "kwargs", .kind = ParamKind::var_keyword}},
                    .returns = b("str"),
                    .doc = "\n"
                           "        翻译函数\n"
                           "\n"
                           "        :param key: 目标文本键，支持点分隔，例如 'response.success'\n"
                           "        :param default: 目标语言文本不存在时的默认文本\n"
                           "        :param kwargs: 目标文本中的变量参数\n"
                           "        :return:\n"
                           "        ",
                    .body = &I18n_t,
                });
            },
        .static_attributes = {"locales", "current_language"},
    });

    g.set("i18n", g("I18n")());
    g.set("t", g("i18n").attr("t"));
}

}  // namespace qm::modules
