// quillmarsh.common.i18n: the translation catalogue and its lookup `t`.
#include "runtime/expressions.h"
#include "runtime/fast_paths.h"
#include "runtime/runtime.h"

namespace qm::modules {

namespace {

// locales starts empty and is filled only by load_locales. Until that runs, t raises KeyError,
// because both its current-language and default-language lookups fail.
py::object I18n___init__(Args &a) {
    enum { self };
    set_attr(a[self], "locales"_n, py::dict());
    // The language is read from settings once, when the object is constructed.
    set_attr(a[self], "current_language"_n, attr(a.global("settings"_n), "I18N_DEFAULT_LANGUAGE"_n));
    return py::none();
}

py::object I18n_load_locales(Args &a) {
    enum { self };
    py::list patterns;
    // One glob pattern is built for each supported suffix, all under LOCALE_DIR.
    for (const Name *pattern : {&"*.json"_n, &"*.yaml"_n, &"*.yml"_n}) {
        py::object join = attr(attr(a.global("os"_n), "path"_n), "join"_n);
        append(patterns, call(join, a.global("LOCALE_DIR"_n), *pattern));
    }

    py::list lang_files;

    for (py::handle pattern : patterns) {
        // Matches are collected in pattern order: json first, then yaml, then yml.
        call_method(lang_files, "extend"_n, call_method(a.global("glob"_n), "glob"_n, pattern));
    }

    for (py::handle lang_file : lang_files) {
        // The file is read as UTF-8 and closed when the with block ends.
        py::object file = call(a.global("open"_n), lang_file, "r"_n, kw<"encoding">(object("utf-8"_n)));
        with_statement(file, [&](py::handle f) {
            // The file stem becomes the language key, so en-US.json is stored under "en-US". A
            // later file with the same stem overwrites an earlier one, so zh.yml replaces zh.json.
            py::object lang = attr(call(a.global("Path"_n), lang_file), "stem"_n);
            // The leading dot is sliced off the suffix: ".yaml" becomes "yaml".
            py::object file_type = item(attr(call(a.global("Path"_n), lang_file), "suffix"_n), py::slice(1, {}, {}));
            if (equals(file_type, "json"_n)) {
                py::object document = call_method(a.global("json"_n), "loads"_n, call_method(f, "read"_n));
                set_item(attr(a[self], "locales"_n), lang, document);
            } else if (equals(file_type, "yaml"_n) || equals(file_type, "yml"_n)) {
                py::object document = call_method(a.global("yaml"_n), "full_load"_n, call_method(f, "read"_n));
                set_item(attr(a[self], "locales"_n), lang, document);
            }
            // Any other suffix (a capitalised one matched on Windows) is skipped.
        });
    }
    return py::none();
}

py::object I18n_t(Args &a) {
    enum { self, key, default_, kwargs };
    // A dotted key becomes a path of segments: "response.success" gives ["response", "success"].
    py::object keys = split(a[key], "."_n);

    py::object translation;
    try {
        py::object locales = attr(a[self], "locales"_n);
        // This raises KeyError when the current language has no loaded catalogue.
        translation = item(locales, attr(a[self], "current_language"_n));
    } catch (...) {
        Caught e;
        if (!e.matches(a.global("KeyError"_n))) e.reraise();
        // In the fallback, the requested key is replaced by error.language_not_found and looked up
        // in the default language; a[key] is still kept for the miss case.
        keys = split("error.language_not_found"_n, "."_n);
        py::object locales = attr(a[self], "locales"_n);
        translation = item(locales, attr(a.global("settings"_n), "I18N_DEFAULT_LANGUAGE"_n));
    }

    // Each segment goes one level deeper into nested dicts.
    for (py::handle k : iterate(keys)) {
        py::object value;  // translation[k], when `k in translation`
        if (call_isinstance(a.global("isinstance"_n), translation, a.global("dict"_n)) &&
            (value = item_if_contained(translation, k))) {
            translation = std::move(value);
        } else {
            // When the path breaks, the key itself comes back, so a missing text shows its key.
            // Keys whose first segment is "pydantic" give None instead, so the default is used.
            translation = equals(item(keys, 0_i), "pydantic"_n) ? py::object(py::none()) : py::object(a[key]);
            break;
        }
    }

    // str.format runs only when keyword arguments are given, for example t("x.y", name="a") fills
    // {name}.
    if (truthy(translation) && truthy(a[kwargs])) {
        translation = call_with_kwargs(attr(translation, "format"_n), a[kwargs]);
    }

    // None or an empty string falls through to default, which is None when the caller gives none.
    return truthy(translation) ? translation : py::object(a[default_]);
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

    // There is one shared instance, and t is its bound method, so every importer uses the same
    // current_language. load_locales is not called here.
    g.set("i18n", g("I18n")());
    g.set("t", g("i18n").attr("t"));
}

}  // namespace qm::modules
