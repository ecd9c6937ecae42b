// quillmarsh.core.conf: the service configuration, read and validated once at import.
#include "runtime/expressions.h"
#include "runtime/runtime.h"

#include <initializer_list>

namespace qm::modules {

namespace {

// A fresh list of texts: every list default is its own object.
py::list texts(std::initializer_list<const char *> items) {
    py::list out;
    // Each item becomes its own str, appended in the given order; an empty initializer list gives
    // an empty list.
    for (const char *item : items) append(out, py::str(item));
    return out;
}

// In production the schema, the static files and the broker are fixed, whatever the sources say.
py::object check_env(Args &a) {
    // Positional slots as the FunctionDef below declares them: cls is argument 0 and values is
    // argument 1.
    enum { cls, values };
    // Runs before field validation, so values is the raw input mapping. Only the exact text prod
    // triggers the overrides; any other environment leaves the mapping as read.
    if (equals(get(a[values], "ENVIRONMENT"_n), "prod"_n)) {
        // None passes validation because the field's type is str | None, and FastAPI then
        // publishes no schema.
        set_item(a[values], "FASTAPI_OPENAPI_URL"_n, py::none());
        set_item(a[values], "FASTAPI_STATIC_FILES"_n, false);
        // Overwrites any broker the sources chose; the value still has to pass the Literal of
        // rabbitmq or redis.
        set_item(a[values], "CELERY_BROKER"_n, "rabbitmq"_n);
    }
    // The same mapping goes back, changed in place, for pydantic to validate field by field.
    return a[values];
}

// Fills the Settings class namespace in order: the env-file configuration, then each field's
// annotation and default, then the check_env validator. b(name) reads both names set earlier in
// this body and module globals such as os and BASE_PATH.
void settings_body(ClassBody &b) {
    // Working directory first, then the package root and its `quillmarsh` directory.
    py::list env_file;
    // The paths are fixed when the class is created, from the working directory at import time.
    // pydantic-settings skips files that do not exist, and when several exist the later ones in
    // this list take priority.
    append(env_file, py::str("{}/.env").format(b("os").attr("getcwd")()));
    append(env_file, py::str("{}/.env").format(b("BASE_PATH")));
    append(env_file, py::str("{}/quillmarsh/.env").format(b("BASE_PATH")));
    // Validation errors name each failing field and why, never the values: they are mostly secrets.
    b.set("model_config",
          b("SettingsConfigDict")(py::arg("env_file") = env_file, py::arg("env_file_encoding") = "utf-8",
                                  py::arg("extra") = "ignore", py::arg("case_sensitive") = true,
                                  py::arg("hide_input_in_errors") = true));

    // The types are fetched once through b, so they resolve exactly as names in the class body
    // would.
    const py::object str = b("str"), int_ = b("int"), bool_ = b("bool");
    const py::object Literal = b("Literal");
    auto list_of = [&b](py::handle item) { return b("list")[item]; };
    // prefixed reads the FASTAPI_API_V1_PATH default already stored in the body, so it may only
    // run after that field is annotated. With the default, prefixed("/auth/login") gives
    // /api/v1/auth/login.
    auto prefixed = [&b](const char *path) { return b("FASTAPI_API_V1_PATH") + py::str(path); };

    // One field per line, in declaration order: name, type, default (none: required).
    b.annotate("ENVIRONMENT", Literal[py::make_tuple("dev", "prod")]);
    // Defaults built by prefixed use this literal default. Setting FASTAPI_API_V1_PATH in the
    // environment changes this field but not those already-computed defaults.
    b.annotate("FASTAPI_API_V1_PATH", str, py::str("/api/v1"));
    b.annotate("FASTAPI_TITLE", str, py::str("FastAPI"));
    b.annotate("FASTAPI_DESCRIPTION", str, py::str("Kztworks"));
    b.annotate("FASTAPI_DOCS_URL", str, py::str("/docs"));
    b.annotate("FASTAPI_REDOC_URL", str, py::str("/redoc"));
    b.annotate("FASTAPI_OPENAPI_URL", str | py::none(), py::str("/openapi"));
    b.annotate("FASTAPI_STATIC_FILES", bool_, py::bool_(true));
    b.annotate("DATABASE_TYPE", Literal[py::make_tuple("mysql", "postgresql")]);
    // Fields without a default are required: if neither the environment nor an env file supplies
    // one, building Settings raises a validation error.
    b.annotate("DATABASE_HOST", str);
    b.annotate("DATABASE_PORT", int_);
    b.annotate("DATABASE_USER", str);
    b.annotate("DATABASE_PASSWORD", str);
    // Accepts a bool or exactly the text debug.
    b.annotate("DATABASE_ECHO", bool_ | Literal[py::str("debug")], py::bool_(false));
    b.annotate("DATABASE_POOL_ECHO", bool_ | Literal[py::str("debug")], py::bool_(false));
    b.annotate("DATABASE_SCHEMA", str, py::str("kzt"));
    b.annotate("DATABASE_CHARSET", str, py::str("utf8mb4"));
    b.annotate("REDIS_HOST", str);
    b.annotate("REDIS_PORT", int_);
    b.annotate("REDIS_PASSWORD", str);
    b.annotate("REDIS_DATABASE", int_);
    b.annotate("REDIS_TIMEOUT", int_, py::int_(5));
    b.annotate("TOKEN_SECRET_KEY", str);
    b.annotate("TOKEN_ALGORITHM", str, py::str("HS256"));
    // 86400 seconds is one day; the refresh default below, 604800, is seven days.
    b.annotate("TOKEN_EXPIRE_SECONDS", int_, py::int_(86400));
    b.annotate("TOKEN_REFRESH_EXPIRE_SECONDS", int_, py::int_(604800));
    b.annotate("TOKEN_REDIS_PREFIX", str, py::str("kzt:token"));
    b.annotate("TOKEN_EXTRA_INFO_REDIS_PREFIX", str, py::str("kzt:token_extra_info"));
    b.annotate("TOKEN_ONLINE_REDIS_PREFIX", str, py::str("kzt:token_online"));
    b.annotate("TOKEN_REFRESH_REDIS_PREFIX", str, py::str("kzt:refresh_token"));
    // A new list is made for each list default, here holding /api/v1/auth/login with the default
    // prefix.
    b.annotate("TOKEN_REQUEST_PATH_EXCLUDE", list_of(str), py::list(py::make_tuple(prefixed("/auth/login"))));
    // The default is the text; compiling is left to validation.
    b.annotate("TOKEN_REQUEST_PATH_EXCLUDE_PATTERN", list_of(b("Pattern")[str]),
               py::list(py::make_tuple(py::str("^") + prefixed("/monitors/(redis|server)$"))));
    b.annotate("JWT_USER_REDIS_PREFIX", str, py::str("kzt:user"));
    b.annotate("RBAC_ROLE_MENU_MODE", bool_, py::bool_(true));
    b.annotate("RBAC_ROLE_MENU_EXCLUDE", list_of(str), texts({"sys:monitor:redis", "sys:monitor:server"}));
    b.annotate("COOKIE_REFRESH_TOKEN_KEY", str, py::str("kzt_refresh_token"));
    b.annotate("COOKIE_REFRESH_TOKEN_EXPIRE_SECONDS", int_, py::int_(604800));
    b.annotate("CAPTCHA_LOGIN_REDIS_PREFIX", str, py::str("kzt:login:captcha"));
    b.annotate("CAPTCHA_LOGIN_EXPIRE_SECONDS", int_, py::int_(300));
    // A dict default with a single entry, whose value is a dotted module path.
    py::dict data_permission_models;
    data_permission_models[py::str("部门")] = py::str("quillmarsh.app.admin.model.Dept");
    b.annotate("DATA_PERMISSION_MODELS", b("dict")[py::make_tuple(str, str)], data_permission_models);
    b.annotate("DATA_PERMISSION_COLUMN_EXCLUDE", list_of(str),
               texts({"id", "sort", "del_flag", "created_time", "updated_time"}));
    b.annotate("WS_NO_AUTH_MARKER", str, py::str("internal"));
    b.annotate("CORS_ALLOWED_ORIGINS", list_of(str), texts({"http://127.0.0.1:8000", "http://localhost:5173"}));
    b.annotate("CORS_EXPOSE_HEADERS", list_of(str), texts({"X-Request-ID"}));
    b.annotate("MIDDLEWARE_CORS", bool_, py::bool_(true));
    b.annotate("REQUEST_LIMITER_REDIS_PREFIX", str, py::str("kzt:limiter"));
    b.annotate("DATETIME_TIMEZONE", str, py::str("Asia/Shanghai"));
    b.annotate("DATETIME_FORMAT", str, py::str("%Y-%m-%d %H:%M:%S"));
    b.annotate("UPLOAD_READ_SIZE", int_, py::int_(1024));
    b.annotate("UPLOAD_IMAGE_EXT_INCLUDE", list_of(str), texts({"jpg", "jpeg", "png", "gif", "webp"}));
    // 5242880 is 5 × 1024 × 1024 bytes; the video limit, 20971520, is 20 × 1024 × 1024.
    b.annotate("UPLOAD_IMAGE_SIZE_MAX", int_, py::int_(5242880));
    b.annotate("UPLOAD_VIDEO_EXT_INCLUDE", list_of(str), texts({"mp4", "mov", "avi", "flv"}));
    b.annotate("UPLOAD_VIDEO_SIZE_MAX", int_, py::int_(20971520));
    b.annotate("DEMO_MODE", bool_, py::bool_(false));
    // Entries are (method, full path) pairs. demo_site tests the request's exact pair for
    // membership, so an entry must carry the prefixed path, e.g. (POST, /api/v1/auth/logout).
    py::set demo_mode_exclude;
    demo_mode_exclude.add(py::make_tuple("POST", prefixed("/auth/login")));
    demo_mode_exclude.add(py::make_tuple("POST", prefixed("/auth/logout")));
    demo_mode_exclude.add(py::make_tuple("GET", prefixed("/auth/captcha")));
    b.annotate("DEMO_MODE_EXCLUDE", b("set")[b("tuple")[py::make_tuple(str, str)]], demo_mode_exclude);
    // Here false is a text among the Literal choices, not a bool.
    b.annotate("IP_LOCATION_PARSE", Literal[py::make_tuple("online", "offline", "false")], py::str("offline"));
    b.annotate("IP_LOCATION_REDIS_PREFIX", str, py::str("kzt:ip:location"));
    b.annotate("IP_LOCATION_EXPIRE_SECONDS", int_, py::int_(86400));
    b.annotate("TRACE_ID_REQUEST_HEADER_KEY", str, py::str("X-Request-ID"));
    b.annotate("TRACE_ID_LOG_LENGTH", int_, py::int_(32));
    b.annotate("TRACE_ID_LOG_DEFAULT_VALUE", str, py::str("-"));
    b.annotate("LOG_FORMAT", str,
               py::str("<green>{time:YYYY-MM-DD HH:mm:ss.SSS}</> | <lvl>{level: <8}</> | <cyan>{correlation_id}</> | "
                       "<lvl>{message}</>"));
    b.annotate("LOG_STD_LEVEL", str, py::str("INFO"));
    b.annotate("LOG_FILE_ACCESS_LEVEL", str, py::str("INFO"));
    b.annotate("LOG_FILE_ERROR_LEVEL", str, py::str("ERROR"));
    b.annotate("LOG_ACCESS_FILENAME", str, py::str("kzt_access.log"));
    b.annotate("LOG_ERROR_FILENAME", str, py::str("kzt_error.log"));
    b.annotate("OPERA_LOG_ENCRYPT_SECRET_KEY", str);
    b.annotate("OPERA_LOG_PATH_EXCLUDE", list_of(str),
               py::list(py::make_tuple("/favicon.ico", "/docs", "/redoc", "/openapi", prefixed("/auth/login/swagger"),
                                       prefixed("/oauth2/github/callback"), prefixed("/oauth2/linux-do/callback"))));
    b.annotate("OPERA_LOG_ENCRYPT_TYPE", int_, py::int_(1));
    b.annotate("OPERA_LOG_ENCRYPT_KEY_INCLUDE", list_of(str),
               texts({"password", "old_password", "new_password", "confirm_password"}));
    b.annotate("OPERA_LOG_QUEUE_BATCH_CONSUME_SIZE", int_, py::int_(100));
    b.annotate("OPERA_LOG_QUEUE_TIMEOUT", int_, py::int_(60));
    b.annotate("PLUGIN_PIP_CHINA", bool_, py::bool_(true));
    b.annotate("PLUGIN_PIP_INDEX_URL", str, py::str("https://mirrors.aliyun.com/pypi/simple/"));
    b.annotate("PLUGIN_REDIS_PREFIX", str, py::str("kzt:plugin"));
    b.annotate("I18N_DEFAULT_LANGUAGE", str, py::str("zh-CN"));
    // This field is required whichever broker is chosen, like the rabbitmq fields that follow.
    b.annotate("CELERY_BROKER_REDIS_DATABASE", int_);
    b.annotate("CELERY_RABBITMQ_HOST", str);
    b.annotate("CELERY_RABBITMQ_PORT", int_);
    b.annotate("CELERY_RABBITMQ_USERNAME", str);
    b.annotate("CELERY_RABBITMQ_PASSWORD", str);
    // In production check_env replaces this with rabbitmq, whatever the sources hold.
    b.annotate("CELERY_BROKER", Literal[py::make_tuple("rabbitmq", "redis")], py::str("redis"));
    b.annotate("CELERY_REDIS_PREFIX", str, py::str("kzt:celery"));
    b.annotate("CELERY_TASK_MAX_RETRIES", int_, py::int_(5));
    b.annotate("CODE_GENERATOR_DOWNLOAD_ZIP_FILENAME", str, py::str("kzt_generator"));
    b.annotate("OAUTH2_GITHUB_CLIENT_ID", str);
    b.annotate("OAUTH2_GITHUB_CLIENT_SECRET", str);
    b.annotate("OAUTH2_GOOGLE_CLIENT_ID", str);
    b.annotate("OAUTH2_GOOGLE_CLIENT_SECRET", str);
    b.annotate("OAUTH2_LINUX_DO_CLIENT_ID", str);
    b.annotate("OAUTH2_LINUX_DO_CLIENT_SECRET", str);
    b.annotate("OAUTH2_FRONTEND_REDIRECT_URI", str, py::str("http://localhost:5173/oauth2/callback"));
    b.annotate("EMAIL_USERNAME", str);
    b.annotate("EMAIL_PASSWORD", str);
    b.annotate("EMAIL_HOST", str, py::str("smtp.qq.com"));
    b.annotate("EMAIL_PORT", int_, py::int_(465));
    b.annotate("EMAIL_SSL", bool_, py::bool_(true));
    b.annotate("EMAIL_CAPTCHA_REDIS_PREFIX", str, py::str("kzt:email:captcha"));
    b.annotate("EMAIL_CAPTCHA_EXPIRE_SECONDS", int_, py::int_(180));

    // @model_validator(mode="before") over @classmethod: the decorator expressions run top first.
    py::object before = b("model_validator")(py::arg("mode") = "before");
    py::object as_classmethod = b("classmethod");
    // The function is built against the class body's globals and given a qualname under Settings,
    // so its __qualname__ matches a method defined inside the class.
    py::object fn = make_function(b.globals(),
                                  FunctionDef{.name = "check_env",
                                              .params = {{.name = "cls"}, {.name = "values", .annotation = b("Any")}},
                                              .returns = b("Any"),
                                              .doc = "检查环境变量",
                                              .body = &check_env,
                                              .qualname = "Settings.check_env"});
    // classmethod wraps first and model_validator wraps the result, the same order as the two
    // stacked decorators.
    b.set("check_env", before(as_classmethod(fn)));
}

// Builds Settings with no arguments, so every value comes from the environment, the env files or a
// default. The lru_cache wrapper makes only the first call construct it.
py::object get_settings(Args &a) { return call(a.global("Settings"_n)); }

}  // namespace

void exec_quillmarsh_core_conf(Scope &g) {
    g.from_import("functools", {"lru_cache"});
    g.from_import("typing", {"Any", "Literal", "Pattern"});
    g.import("os");
    g.from_import("pydantic", {"model_validator"});
    g.from_import("pydantic_settings", {"BaseSettings", "SettingsConfigDict"});
    // At level 1, path_conf is taken relative to this module's package.
    g.from_import("path_conf", {"BASE_PATH"}, 1);

    // Before the settings are read, so a failed validation still leaves logging set up.
    g.import("logging");
    // Sets INFO level for the root logger; basicConfig does nothing if the root logger already has
    // handlers.
    g("logging").attr("basicConfig")(py::arg("level") = g("logging").attr("INFO"));
    g.set("logger", g("logging").attr("getLogger")(g("__name__")));

    g.cls(ClassDef{.name = "Settings",
                   .bases = py::make_tuple(g("BaseSettings")),
                   .doc = "全局配置",
                   .annotated = true,
                   .body = &settings_body});

    // lru_cache on a function with no parameters holds one result, so get_settings returns the
    // same Settings object on every call.
    py::object cache = g("lru_cache");
    g.set("get_settings",
          cache(make_function(g.dict(), FunctionDef{.name = "get_settings",
                                                    .returns = g("Settings"),
                                                    .doc = "获取全局配置单例",
                                                    .body = &get_settings})));

    // Settings are built at import, so a missing required field or a failed check makes importing
    // this module raise, and with it every module that imports settings from here.
    g.set("settings", g("get_settings")());
}

}  // namespace qm::modules
