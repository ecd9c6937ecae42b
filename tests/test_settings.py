"""Settings: sources, defaults, production overrides, failures and the shape of the module.

Every case imports the installed extension in a fresh interpreter: the settings are read once per
process, from the environment and from `.env` files, so each case controls both.
"""

import ast
import textwrap
from pathlib import Path

import pytest

from conftest import REQUIRED_SETTINGS, run_python, settings_env

REPO_ROOT = Path(__file__).resolve().parent.parent

DEFAULTS = {
    "FASTAPI_API_V1_PATH": "/api/v1",
    "FASTAPI_TITLE": "FastAPI",
    "FASTAPI_DESCRIPTION": "Kztworks",
    "FASTAPI_DOCS_URL": "/docs",
    "FASTAPI_REDOC_URL": "/redoc",
    "FASTAPI_OPENAPI_URL": "/openapi",
    "FASTAPI_STATIC_FILES": True,
    "DATABASE_ECHO": False,
    "DATABASE_POOL_ECHO": False,
    "DATABASE_SCHEMA": "kzt",
    "DATABASE_CHARSET": "utf8mb4",
    "REDIS_TIMEOUT": 5,
    "TOKEN_ALGORITHM": "HS256",
    "TOKEN_EXPIRE_SECONDS": 86400,
    "TOKEN_REFRESH_EXPIRE_SECONDS": 604800,
    "TOKEN_REDIS_PREFIX": "kzt:token",
    "TOKEN_EXTRA_INFO_REDIS_PREFIX": "kzt:token_extra_info",
    "TOKEN_ONLINE_REDIS_PREFIX": "kzt:token_online",
    "TOKEN_REFRESH_REDIS_PREFIX": "kzt:refresh_token",
    "TOKEN_REQUEST_PATH_EXCLUDE": ["/api/v1/auth/login"],
    "TOKEN_REQUEST_PATH_EXCLUDE_PATTERN": ["^/api/v1/monitors/(redis|server)$"],
    "JWT_USER_REDIS_PREFIX": "kzt:user",
    "RBAC_ROLE_MENU_MODE": True,
    "RBAC_ROLE_MENU_EXCLUDE": ["sys:monitor:redis", "sys:monitor:server"],
    "COOKIE_REFRESH_TOKEN_KEY": "kzt_refresh_token",
    "COOKIE_REFRESH_TOKEN_EXPIRE_SECONDS": 604800,
    "CAPTCHA_LOGIN_REDIS_PREFIX": "kzt:login:captcha",
    "CAPTCHA_LOGIN_EXPIRE_SECONDS": 300,
    "DATA_PERMISSION_MODELS": {"部门": "quillmarsh.app.admin.model.Dept"},
    "DATA_PERMISSION_COLUMN_EXCLUDE": ["id", "sort", "del_flag", "created_time", "updated_time"],
    "WS_NO_AUTH_MARKER": "internal",
    "CORS_ALLOWED_ORIGINS": ["http://127.0.0.1:8000", "http://localhost:5173"],
    "CORS_EXPOSE_HEADERS": ["X-Request-ID"],
    "MIDDLEWARE_CORS": True,
    "REQUEST_LIMITER_REDIS_PREFIX": "kzt:limiter",
    "DATETIME_TIMEZONE": "Asia/Shanghai",
    "DATETIME_FORMAT": "%Y-%m-%d %H:%M:%S",
    "UPLOAD_READ_SIZE": 1024,
    "UPLOAD_IMAGE_EXT_INCLUDE": ["jpg", "jpeg", "png", "gif", "webp"],
    "UPLOAD_IMAGE_SIZE_MAX": 5242880,
    "UPLOAD_VIDEO_EXT_INCLUDE": ["mp4", "mov", "avi", "flv"],
    "UPLOAD_VIDEO_SIZE_MAX": 20971520,
    "DEMO_MODE": False,
    "DEMO_MODE_EXCLUDE": {
        ("POST", "/api/v1/auth/login"),
        ("POST", "/api/v1/auth/logout"),
        ("GET", "/api/v1/auth/captcha"),
    },
    "IP_LOCATION_PARSE": "offline",
    "IP_LOCATION_REDIS_PREFIX": "kzt:ip:location",
    "IP_LOCATION_EXPIRE_SECONDS": 86400,
    "TRACE_ID_REQUEST_HEADER_KEY": "X-Request-ID",
    "TRACE_ID_LOG_LENGTH": 32,
    "TRACE_ID_LOG_DEFAULT_VALUE": "-",
    "LOG_FORMAT": "<green>{time:YYYY-MM-DD HH:mm:ss.SSS}</> | <lvl>{level: <8}</> | "
    "<cyan>{correlation_id}</> | <lvl>{message}</>",
    "LOG_STD_LEVEL": "INFO",
    "LOG_FILE_ACCESS_LEVEL": "INFO",
    "LOG_FILE_ERROR_LEVEL": "ERROR",
    "LOG_ACCESS_FILENAME": "kzt_access.log",
    "LOG_ERROR_FILENAME": "kzt_error.log",
    "OPERA_LOG_PATH_EXCLUDE": [
        "/favicon.ico",
        "/docs",
        "/redoc",
        "/openapi",
        "/api/v1/auth/login/swagger",
        "/api/v1/oauth2/github/callback",
        "/api/v1/oauth2/linux-do/callback",
    ],
    "OPERA_LOG_ENCRYPT_TYPE": 1,
    "OPERA_LOG_ENCRYPT_KEY_INCLUDE": ["password", "old_password", "new_password", "confirm_password"],
    "OPERA_LOG_QUEUE_BATCH_CONSUME_SIZE": 100,
    "OPERA_LOG_QUEUE_TIMEOUT": 60,
    "PLUGIN_PIP_CHINA": True,
    "PLUGIN_REDIS_PREFIX": "kzt:plugin",
    "I18N_DEFAULT_LANGUAGE": "zh-CN",
    "CELERY_BROKER": "redis",
    "CELERY_REDIS_PREFIX": "kzt:celery",
    "CELERY_TASK_MAX_RETRIES": 5,
    "CODE_GENERATOR_DOWNLOAD_ZIP_FILENAME": "kzt_generator",
    "OAUTH2_FRONTEND_REDIRECT_URI": "http://localhost:5173/oauth2/callback",
    "EMAIL_PORT": 465,
    "EMAIL_SSL": True,
    "EMAIL_CAPTCHA_REDIS_PREFIX": "kzt:email:captcha",
    "EMAIL_CAPTCHA_EXPIRE_SECONDS": 180,
}

# Outside endpoints whose hosts are a deployment choice; checked for shape, not value.
ENDPOINT_DEFAULTS = ("PLUGIN_PIP_INDEX_URL", "EMAIL_HOST")

FIELD_ORDER = [
    "ENVIRONMENT", "FASTAPI_API_V1_PATH", "FASTAPI_TITLE", "FASTAPI_DESCRIPTION", "FASTAPI_DOCS_URL",
    "FASTAPI_REDOC_URL", "FASTAPI_OPENAPI_URL", "FASTAPI_STATIC_FILES", "DATABASE_TYPE", "DATABASE_HOST",
    "DATABASE_PORT", "DATABASE_USER", "DATABASE_PASSWORD", "DATABASE_ECHO", "DATABASE_POOL_ECHO",
    "DATABASE_SCHEMA", "DATABASE_CHARSET", "REDIS_HOST", "REDIS_PORT", "REDIS_PASSWORD", "REDIS_DATABASE",
    "REDIS_TIMEOUT", "TOKEN_SECRET_KEY", "TOKEN_ALGORITHM", "TOKEN_EXPIRE_SECONDS", "TOKEN_REFRESH_EXPIRE_SECONDS",
    "TOKEN_REDIS_PREFIX", "TOKEN_EXTRA_INFO_REDIS_PREFIX", "TOKEN_ONLINE_REDIS_PREFIX", "TOKEN_REFRESH_REDIS_PREFIX",
    "TOKEN_REQUEST_PATH_EXCLUDE", "TOKEN_REQUEST_PATH_EXCLUDE_PATTERN", "JWT_USER_REDIS_PREFIX",
    "RBAC_ROLE_MENU_MODE", "RBAC_ROLE_MENU_EXCLUDE", "COOKIE_REFRESH_TOKEN_KEY",
    "COOKIE_REFRESH_TOKEN_EXPIRE_SECONDS", "CAPTCHA_LOGIN_REDIS_PREFIX", "CAPTCHA_LOGIN_EXPIRE_SECONDS",
    "DATA_PERMISSION_MODELS", "DATA_PERMISSION_COLUMN_EXCLUDE", "WS_NO_AUTH_MARKER", "CORS_ALLOWED_ORIGINS",
    "CORS_EXPOSE_HEADERS", "MIDDLEWARE_CORS", "REQUEST_LIMITER_REDIS_PREFIX", "DATETIME_TIMEZONE",
    "DATETIME_FORMAT", "UPLOAD_READ_SIZE", "UPLOAD_IMAGE_EXT_INCLUDE", "UPLOAD_IMAGE_SIZE_MAX",
    "UPLOAD_VIDEO_EXT_INCLUDE", "UPLOAD_VIDEO_SIZE_MAX", "DEMO_MODE", "DEMO_MODE_EXCLUDE", "IP_LOCATION_PARSE",
    "IP_LOCATION_REDIS_PREFIX", "IP_LOCATION_EXPIRE_SECONDS", "TRACE_ID_REQUEST_HEADER_KEY", "TRACE_ID_LOG_LENGTH",
    "TRACE_ID_LOG_DEFAULT_VALUE", "LOG_FORMAT", "LOG_STD_LEVEL", "LOG_FILE_ACCESS_LEVEL", "LOG_FILE_ERROR_LEVEL",
    "LOG_ACCESS_FILENAME", "LOG_ERROR_FILENAME", "OPERA_LOG_ENCRYPT_SECRET_KEY", "OPERA_LOG_PATH_EXCLUDE",
    "OPERA_LOG_ENCRYPT_TYPE", "OPERA_LOG_ENCRYPT_KEY_INCLUDE", "OPERA_LOG_QUEUE_BATCH_CONSUME_SIZE",
    "OPERA_LOG_QUEUE_TIMEOUT", "PLUGIN_PIP_CHINA", "PLUGIN_PIP_INDEX_URL", "PLUGIN_REDIS_PREFIX",
    "I18N_DEFAULT_LANGUAGE", "CELERY_BROKER_REDIS_DATABASE", "CELERY_RABBITMQ_HOST", "CELERY_RABBITMQ_PORT",
    "CELERY_RABBITMQ_USERNAME", "CELERY_RABBITMQ_PASSWORD", "CELERY_BROKER", "CELERY_REDIS_PREFIX",
    "CELERY_TASK_MAX_RETRIES", "CODE_GENERATOR_DOWNLOAD_ZIP_FILENAME", "OAUTH2_GITHUB_CLIENT_ID",
    "OAUTH2_GITHUB_CLIENT_SECRET", "OAUTH2_GOOGLE_CLIENT_ID", "OAUTH2_GOOGLE_CLIENT_SECRET",
    "OAUTH2_LINUX_DO_CLIENT_ID", "OAUTH2_LINUX_DO_CLIENT_SECRET", "OAUTH2_FRONTEND_REDIRECT_URI", "EMAIL_USERNAME",
    "EMAIL_PASSWORD", "EMAIL_HOST", "EMAIL_PORT", "EMAIL_SSL", "EMAIL_CAPTCHA_REDIS_PREFIX",
    "EMAIL_CAPTCHA_EXPIRE_SECONDS",
]

# Values that must never show up in an error: every required text that is not a number or a choice.
SECRET_VALUES = [
    v for k, v in REQUIRED_SETTINGS.items() if not v.isdigit() and k not in ("ENVIRONMENT", "DATABASE_TYPE")
]


class Env:
    """A clean process environment and working directory for one interpreter run."""

    def __init__(self, tmp_path):
        self.cwd = tmp_path / "work"
        self.cwd.mkdir()
        # Nothing of the caller's environment may feed a field.
        self.vars = settings_env(PYTHONIOENCODING="utf-8")

    def dotenv(self, text):
        (self.cwd / ".env").write_text(textwrap.dedent(text), encoding="utf-8")

    def run(self, code, check=True):
        proc = run_python(code, cwd=self.cwd, env=self.vars, timeout=120, check=False, encoding="utf-8")
        if check:
            assert proc.returncode == 0, proc.stderr
        return proc

    def value(self, code):
        """Runs code that prints one Python literal on its last line, and returns it."""
        return ast.literal_eval(self.run(code).stdout.strip().splitlines()[-1])


@pytest.fixture
def env(tmp_path):
    return Env(tmp_path)


# Compiled patterns are shown as ("compiled", text) so the dump stays a literal.
DUMP_SETTINGS = """
    import re
    from quillmarsh.core.conf import settings
    def plain(value):
        if isinstance(value, list):
            return [("compiled", v.pattern) if isinstance(v, re.Pattern) else v for v in value]
        return value
    print(repr({name: plain(getattr(settings, name)) for name in type(settings).model_fields}))
"""


def test_defaults_with_only_required_names(env):
    got = env.value(DUMP_SETTINGS)
    assert list(got) == FIELD_ORDER
    # The library validates defaults too, so the instance holds the compiled form of the default text.
    assert got.pop("TOKEN_REQUEST_PATH_EXCLUDE_PATTERN") == [("compiled", "^/api/v1/monitors/(redis|server)$")]
    for name, expected in {**REQUIRED_SETTINGS, **DEFAULTS}.items():
        if name == "TOKEN_REQUEST_PATH_EXCLUDE_PATTERN":
            continue
        if name in ("DATABASE_PORT", "REDIS_PORT", "REDIS_DATABASE", "CELERY_BROKER_REDIS_DATABASE",
                    "CELERY_RABBITMQ_PORT"):
            expected = int(expected)
        assert got[name] == expected, name
        assert type(got[name]) is type(expected), name
    assert all(type(pair) is tuple for pair in got["DEMO_MODE_EXCLUDE"])
    assert got["PLUGIN_PIP_INDEX_URL"].startswith("https://")
    assert got["PLUGIN_PIP_INDEX_URL"].split("/", 3)[3] == "pypi/simple/"
    assert got["EMAIL_HOST"].startswith("smtp.") and "/" not in got["EMAIL_HOST"]


def test_example_env_file_is_complete(env):
    example = (REPO_ROOT / ".env.example").read_text(encoding="utf-8")
    entries = [line for line in example.splitlines() if line and not line.startswith("#")]
    assert sorted(line.split("=", 1)[0] for line in entries) == sorted(REQUIRED_SETTINGS)
    # Every entry carries its own comment line.
    lines = example.splitlines()
    assert all(lines[lines.index(entry) - 1].startswith("# ") for entry in entries)
    for name in REQUIRED_SETTINGS:
        del env.vars[name]
    env.dotenv(example)
    assert env.value("from quillmarsh.core.conf import settings; print(repr(settings.ENVIRONMENT))") == "dev"


PROD_SWITCHES = "print(repr((settings.FASTAPI_OPENAPI_URL, settings.FASTAPI_STATIC_FILES, settings.CELERY_BROKER)))"


@pytest.mark.parametrize(
    "source, expected",
    [
        ("environment", (None, False, "rabbitmq")),
        ("dotenv", (None, False, "rabbitmq")),
        ("dev", ("/schema.json", True, "redis")),
    ],
)
def test_production_fixes_three_fields(env, source, expected):
    # The sources ask for the opposite of what production forces.
    env.vars.update(FASTAPI_OPENAPI_URL="/schema.json", FASTAPI_STATIC_FILES="true", CELERY_BROKER="redis")
    if source == "environment":
        env.vars["ENVIRONMENT"] = "prod"
    elif source == "dotenv":
        del env.vars["ENVIRONMENT"]
        env.dotenv("ENVIRONMENT=prod\n")
    got = env.value("from quillmarsh.core.conf import settings\n" + PROD_SWITCHES)
    assert got == expected


def test_production_overrides_dotenv_values_too(env):
    env.dotenv(
        """\
        ENVIRONMENT=prod
        FASTAPI_OPENAPI_URL=/schema.json
        FASTAPI_STATIC_FILES=true
        CELERY_BROKER=redis
        """
    )
    del env.vars["ENVIRONMENT"]
    assert env.value("from quillmarsh.core.conf import settings\n" + PROD_SWITCHES) == (None, False, "rabbitmq")


def test_prefixed_defaults_keep_the_built_in_prefix(env):
    env.vars["FASTAPI_API_V1_PATH"] = "/api/v2"
    got = env.value(DUMP_SETTINGS)
    assert got["FASTAPI_API_V1_PATH"] == "/api/v2"
    for name in ("TOKEN_REQUEST_PATH_EXCLUDE", "DEMO_MODE_EXCLUDE", "OPERA_LOG_PATH_EXCLUDE"):
        assert got[name] == DEFAULTS[name], name
    assert got["TOKEN_REQUEST_PATH_EXCLUDE_PATTERN"] == [("compiled", "^/api/v1/monitors/(redis|server)$")]


def test_dotenv_keys_are_matched_exactly_and_unknown_ones_ignored(env):
    env.dotenv(
        """\
        NOT_A_SETTING=whatever
        fastapi_title=lower-case names are other names
        FASTAPI_DESCRIPTION=说明文字
        DATABASE_ECHO=debug
        """
    )
    got = env.value(DUMP_SETTINGS)
    assert got["FASTAPI_TITLE"] == "FastAPI"
    assert got["FASTAPI_DESCRIPTION"] == "说明文字"
    assert got["DATABASE_ECHO"] == "debug"
    assert "NOT_A_SETTING" not in got


FAILED_IMPORT = """
    import logging, sys
    import quillmarsh.core
    try:
        import quillmarsh.core.conf
    except Exception as exc:
        error = exc
    else:
        raise SystemExit("import succeeded")
    from pydantic import ValidationError
    failed = [".".join(map(str, e["loc"])) for e in error.errors()]
    report = {
        "validation_error": isinstance(error, ValidationError),
        "title": error.title,
        "failed": failed,
        "text": str(error),
        "conf_kept": "quillmarsh.core.conf" in sys.modules,
        "core_kept": "quillmarsh.core" in sys.modules,
        "root_level": logging.getLogger().level,
        "root_handlers": len(logging.getLogger().handlers),
    }
    # The module body runs again on the next import and reads the sources afresh.
    import os
    os.environ.update(FIX)
    import quillmarsh.core.conf
    report["second_import"] = quillmarsh.core.conf.settings.model_dump()["DATABASE_HOST"]
    print(repr(report))
"""


@pytest.mark.parametrize(
    "change, failing",
    [
        ({"DATABASE_HOST": None}, ["DATABASE_HOST"]),
        ({"ENVIRONMENT": "staging"}, ["ENVIRONMENT"]),
        ({"ENVIRONMENT": "Prod"}, ["ENVIRONMENT"]),
        ({"DATABASE_PORT": "not-a-port", "EMAIL_PASSWORD": None}, ["DATABASE_PORT", "EMAIL_PASSWORD"]),
        ({"DATABASE_ECHO": "loud"}, ["DATABASE_ECHO"]),
    ],
)
def test_invalid_configuration_fails_the_import(env, change, failing):
    for name, value in change.items():
        if value is None:
            del env.vars[name]
        else:
            env.vars[name] = value
    fix = {name: REQUIRED_SETTINGS.get(name, "false") for name in change}
    report = env.value(FAILED_IMPORT.replace("FIX", repr(fix)))
    assert report["validation_error"] and report["title"] == "Settings"
    assert sorted({loc.split(".")[0] for loc in report["failed"]}) == sorted(failing)
    for name in failing:
        assert name in report["text"]
    assert not report["conf_kept"] and report["core_kept"]
    assert report["root_level"] == 20 and report["root_handlers"] == 1
    assert report["second_import"] == REQUIRED_SETTINGS["DATABASE_HOST"]


def test_validation_errors_never_show_values(env):
    env.dotenv("OAUTH2_GITHUB_CLIENT_SECRET=dotenv-secret-Fq51ia\n")
    del env.vars["OAUTH2_GITHUB_CLIENT_SECRET"]
    del env.vars["TOKEN_SECRET_KEY"]
    env.vars["REDIS_PORT"] = "port-secret-Wn20yc"
    secrets = [*SECRET_VALUES, "dotenv-secret-Fq51ia", "port-secret-Wn20yc"]
    secrets.remove(REQUIRED_SETTINGS["TOKEN_SECRET_KEY"])

    proc = env.run("import quillmarsh.core.conf", check=False)
    output = proc.stdout + proc.stderr
    assert proc.returncode == 1
    assert "ValidationError" in output
    assert "TOKEN_SECRET_KEY" in output and "Field required" in output
    assert "REDIS_PORT" in output and "valid integer" in output
    for secret in secrets:
        assert secret not in output, secret

    text = env.value(
        """
        try:
            import quillmarsh.core.conf
        except Exception as exc:
            print(repr(str(exc) + repr(exc)))
        """
    )
    assert "TOKEN_SECRET_KEY" in text and "REDIS_PORT" in text
    for secret in secrets:
        assert secret not in text, secret


def test_module_namespace_and_factory(env):
    report = env.value(
        """
        import functools, inspect, logging, sys
        import quillmarsh.core.conf as conf
        from quillmarsh.core import path_conf
        sig = inspect.signature(conf.get_settings)
        cache_before = conf.get_settings.cache_info()
        first = conf.get_settings()
        cache_after = conf.get_settings.cache_info()
        report = {
            "names": [n for n in vars(conf) if not n.startswith("__")],
            "same": conf.get_settings() is conf.settings and first is conf.settings,
            "hits": (cache_before.hits, cache_before.currsize, cache_after.hits, cache_after.currsize),
            "cache": conf.get_settings.cache_parameters(),
            "wrapper": type(conf.get_settings) is type(functools.lru_cache(lambda: None)),
            "wrapped": (conf.get_settings.__wrapped__.__name__, conf.get_settings.__wrapped__.__qualname__),
            "doc": conf.get_settings.__doc__,
            "signature": (list(sig.parameters), sig.return_annotation is conf.Settings),
            "module": conf.get_settings.__module__,
            "base_path": conf.BASE_PATH is path_conf.BASE_PATH,
            "logger": (conf.logger is logging.getLogger("quillmarsh.core.conf"), conf.logger.name),
            "root_level": logging.getLogger().level,
            "typing": all(getattr(conf, n) is getattr(__import__("typing"), n) for n in ("Any", "Literal", "Pattern")),
        }
        # The factory looks `Settings` up when it runs, not when it was defined.
        conf.get_settings.cache_clear()
        conf.Settings = lambda: "replacement"
        report["late_lookup"] = conf.get_settings()
        print(repr(report))
        """
    )
    assert report["names"] == [
        "lru_cache", "Any", "Literal", "Pattern", "os", "model_validator", "BaseSettings", "SettingsConfigDict",
        "BASE_PATH", "logging", "logger", "Settings", "get_settings", "settings",
    ]
    assert report["same"]
    assert report["hits"] == (0, 1, 1, 1)
    assert report["cache"] == {"maxsize": 128, "typed": False}
    assert report["wrapper"]
    assert report["wrapped"] == ("get_settings", "get_settings")
    assert report["doc"] == "获取全局配置单例"
    assert report["signature"] == ([], True)
    assert report["module"] == "quillmarsh.core.conf"
    assert report["base_path"] and report["typing"]
    assert report["logger"] == (True, "quillmarsh.core.conf")
    assert report["root_level"] == 20
    assert report["late_lookup"] == "replacement"


ANNOTATION_REPRS = {
    "ENVIRONMENT": "typing.Literal['dev', 'prod']",
    "FASTAPI_OPENAPI_URL": "str | None",
    "DATABASE_TYPE": "typing.Literal['mysql', 'postgresql']",
    "DATABASE_PORT": "<class 'int'>",
    "DATABASE_ECHO": "typing.Union[bool, typing.Literal['debug']]",
    "DATABASE_POOL_ECHO": "typing.Union[bool, typing.Literal['debug']]",
    "TOKEN_REQUEST_PATH_EXCLUDE": "list[str]",
    "TOKEN_REQUEST_PATH_EXCLUDE_PATTERN": "list[typing.Pattern[str]]",
    "DATA_PERMISSION_MODELS": "dict[str, str]",
    "DEMO_MODE_EXCLUDE": "set[tuple[str, str]]",
    "IP_LOCATION_PARSE": "typing.Literal['online', 'offline', 'false']",
    "CELERY_BROKER": "typing.Literal['rabbitmq', 'redis']",
    "EMAIL_SSL": "<class 'bool'>",
}


def test_settings_class_shape(env):
    report = env.value(
        """
        import re, types, typing
        from typing import Any, Literal, Pattern
        from pydantic_settings import BaseSettings
        from quillmarsh.core.conf import Settings
        ann = Settings.__annotations__
        fields = Settings.model_fields
        SPOT = SPOT_NAMES
        report = {
            "order": list(ann) == list(fields),
            "names": list(ann),
            "class": (Settings.__doc__, Settings.__qualname__, Settings.__module__,
                      Settings.__bases__ == (BaseSettings,), type(Settings) is type(BaseSettings)),
            "required": sorted(n for n, f in fields.items() if f.is_required()),
            "scalars": [n for n, t in ann.items() if t not in (str, int, bool)],
            "reprs": {n: repr(ann[n]) for n in SPOT},
            "equal": [
                ann["ENVIRONMENT"] == Literal["dev", "prod"],
                ann["FASTAPI_OPENAPI_URL"] == str | None,
                type(ann["FASTAPI_OPENAPI_URL"]) is types.UnionType,
                ann["DATABASE_ECHO"] == typing.Union[bool, Literal["debug"]],
                ann["TOKEN_REQUEST_PATH_EXCLUDE_PATTERN"] == list[Pattern[str]],
                typing.get_args(ann["TOKEN_REQUEST_PATH_EXCLUDE_PATTERN"])[0].__origin__ is re.Pattern,
                ann["DEMO_MODE_EXCLUDE"] == set[tuple[str, str]],
                type(ann["DEMO_MODE_EXCLUDE"]) is types.GenericAlias,
                ann["DATA_PERMISSION_MODELS"] == dict[str, str],
            ],
            "pattern_default": [type(p).__name__ for p in fields["TOKEN_REQUEST_PATH_EXCLUDE_PATTERN"].default],
            "defaults": {n: f.default for n, f in fields.items() if not f.is_required()},
        }
        print(repr(report))
        """.replace("SPOT_NAMES", repr(list(ANNOTATION_REPRS)))
    )
    assert report["order"] and report["names"] == FIELD_ORDER
    assert report["class"] == ("全局配置", "Settings", "quillmarsh.core.conf", True, True)
    assert report["required"] == sorted(REQUIRED_SETTINGS)
    assert report["scalars"] == [
        "ENVIRONMENT", "FASTAPI_OPENAPI_URL", "DATABASE_TYPE", "DATABASE_ECHO", "DATABASE_POOL_ECHO",
        "TOKEN_REQUEST_PATH_EXCLUDE", "TOKEN_REQUEST_PATH_EXCLUDE_PATTERN", "RBAC_ROLE_MENU_EXCLUDE",
        "DATA_PERMISSION_MODELS", "DATA_PERMISSION_COLUMN_EXCLUDE", "CORS_ALLOWED_ORIGINS", "CORS_EXPOSE_HEADERS",
        "UPLOAD_IMAGE_EXT_INCLUDE", "UPLOAD_VIDEO_EXT_INCLUDE", "DEMO_MODE_EXCLUDE", "IP_LOCATION_PARSE",
        "OPERA_LOG_PATH_EXCLUDE", "OPERA_LOG_ENCRYPT_KEY_INCLUDE", "CELERY_BROKER",
    ]
    assert report["reprs"] == ANNOTATION_REPRS
    assert all(report["equal"])
    assert report["pattern_default"] == ["str"]
    defaults = report["defaults"]
    assert [n for n in FIELD_ORDER if n in defaults] == list(defaults)
    assert {n: v for n, v in defaults.items() if n not in ENDPOINT_DEFAULTS} == DEFAULTS


CONFIG = """
    import os
    from quillmarsh.core.conf import Settings, BASE_PATH, settings
    config = dict(Settings.model_config)
    print(repr({
        "env_file": config.pop("env_file"),
        "types": [type(e).__name__ for e in Settings.model_config["env_file"]],
        "expected": [os.getcwd() + "/.env", str(BASE_PATH) + "/.env", str(BASE_PATH) + "/quillmarsh/.env"],
        "base": str(BASE_PATH),
        "options": {k: config[k] for k in ("env_file_encoding", "extra", "case_sensitive", "hide_input_in_errors")},
    }))
"""


def test_env_file_entries_are_plain_concatenations(env):
    got = env.value(CONFIG)
    assert got["env_file"] == got["expected"]
    assert got["env_file"][0] == f"{env.cwd}/.env"
    assert got["types"] == ["str", "str", "str"]
    assert got["options"] == {
        "env_file_encoding": "utf-8",
        "extra": "ignore",
        "case_sensitive": True,
        "hide_input_in_errors": True,
    }
    # Started from the package root, the first two entries name the same file.
    env.cwd = Path(got["base"])
    if env.cwd.is_dir() and not (env.cwd / ".env").exists():
        from_root = env.value(CONFIG)["env_file"]
        assert from_root[0] == from_root[1] == got["base"] + "/.env"


def test_check_env(env):
    report = env.value(
        """
        import inspect, types
        from typing import Any
        from quillmarsh.core.conf import Settings
        check = Settings.check_env
        fn = check.__func__
        decorator = Settings.__pydantic_decorators__.model_validators["check_env"]
        prod = {"ENVIRONMENT": "prod", "FASTAPI_OPENAPI_URL": "/x", "OTHER": 1}
        dev = {"ENVIRONMENT": "dev"}
        outcomes = {}
        for label, arg in [("no_get", 42), ("frozen_prod", types.MappingProxyType({"ENVIRONMENT": "prod"})),
                           ("frozen_dev", types.MappingProxyType({"ENVIRONMENT": "dev"}))]:
            try:
                result = check(arg)
                outcomes[label] = "same" if result is arg else "other"
            except Exception as exc:
                outcomes[label] = type(exc).__name__
        print(repr({
            "bound_to": check.__self__ is Settings,
            "name": (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__),
            "signature": str(inspect.signature(fn)),
            "kinds": [p.kind.name for p in inspect.signature(fn).parameters.values()],
            "annotations": fn.__annotations__ == {"values": Any, "return": Any},
            "mode": decorator.info.mode,
            "prod": (check(prod) is prod, prod),
            "dev": (check(dev) is dev, dev),
            "not_exact": check({"ENVIRONMENT": "PROD"}),
            "outcomes": outcomes,
        }))
        """
    )
    assert report["bound_to"]
    assert report["name"] == ("check_env", "Settings.check_env", "quillmarsh.core.conf", "检查环境变量")
    assert report["signature"] == "(cls, values: Any) -> Any"
    assert report["kinds"] == ["POSITIONAL_OR_KEYWORD", "POSITIONAL_OR_KEYWORD"]
    assert report["annotations"]
    assert report["mode"] == "before"
    assert report["prod"] == (
        True,
        {
            "ENVIRONMENT": "prod",
            "FASTAPI_OPENAPI_URL": None,
            "OTHER": 1,
            "FASTAPI_STATIC_FILES": False,
            "CELERY_BROKER": "rabbitmq",
        },
    )
    assert report["dev"] == (True, {"ENVIRONMENT": "dev"})
    assert report["not_exact"] == {"ENVIRONMENT": "PROD"}
    assert report["outcomes"] == {"no_get": "AttributeError", "frozen_prod": "TypeError", "frozen_dev": "same"}


def test_settings_class_is_made_like_a_module_level_statement(env):
    # A twin class statement of the same shape (docstring, annotated fields, a validator), compiled at
    # module level: the namespace the compiler builds and what pydantic records for the class.
    report = env.value(
        '''
        from typing import Any, Literal
        from pydantic import model_validator
        from pydantic_settings import BaseSettings, SettingsConfigDict
        from quillmarsh.core.conf import Settings

        class Twin(BaseSettings):
            """全局配置"""
            model_config = SettingsConfigDict(extra="ignore")
            ENVIRONMENT: Literal["dev", "prod"] = "dev"
            FASTAPI_TITLE: str = "FastAPI"
            @model_validator(mode="before")
            @classmethod
            def check_env(cls, values: Any) -> Any:
                return values

        print(repr({
            "keys": (list(vars(Settings)), list(vars(Twin))),
            "parent_namespace": (Settings.__pydantic_parent_namespace__, Twin.__pydantic_parent_namespace__),
            "static_attributes": (vars(Settings).get("__static_attributes__"), vars(Twin).get("__static_attributes__")),
        }))
        '''
    )
    native, twin = report["keys"]
    assert native == twin
    assert native[: native.index("__doc__") + 1] == [
        k for k in ("__module__", "__firstlineno__", "__annotations__", "__doc__") if k in twin
    ]
    assert report["parent_namespace"] == (None, None)
    native, twin = report["static_attributes"]
    assert native == twin and native in (None, ())


def test_class_and_field_names_are_the_interned_names(env):
    # The compiler interns the names of a class body (namespace keys, __annotations__ keys), so
    # pydantic's field names, and the keys of a settings object's __dict__, are the objects all
    # code uses for those names, even when a name was interned before the package was imported.
    report = env.value(
        '''
        import sys
        early = sys.intern("".join(["I18N_", "DEFAULT_LANGUAGE"]))
        import quillmarsh.main
        from quillmarsh.core.conf import settings

        def interned(name):
            return name is sys.intern("".join(list(name)))

        loose = []
        for module_name, module in sorted(sys.modules.items()):
            if not module_name.startswith("quillmarsh"):
                continue
            for value in list(vars(module).values()):
                if isinstance(value, type) and value.__module__ == module_name:
                    names = list(vars(value)) + list(vars(value).get("__annotations__", {}))
                    loose += [f"{value.__qualname__}.{name}" for name in names if not interned(name)]
        loose += [f"settings.{name}" for name in vars(settings) if not interned(name)]
        early_key = [name for name in vars(settings) if name == early][0]
        print(repr({"loose": loose, "early": early_key is early}))
        '''
    )
    assert report == {"loose": [], "early": True}
