"""Translation catalogue, response codes, error classes and the catch-all handler."""

import asyncio
import dataclasses
import enum
import glob as glob_module
import inspect
import json
import os
import sys
import traceback
import types
from pathlib import Path
from typing import Any

import pytest

from conftest import REQUIRED_SETTINGS, run_python, settings_env

SUBPROCESS_TIMEOUT = 120


def stored_doc(text):
    """A docstring as the interpreter stores it: 3.13 drops the line feed and indent before the first text."""
    if sys.version_info >= (3, 13) and text.startswith("\n"):
        return text.lstrip("\n").lstrip(" \t")
    return text


def python_stdout(code, cwd, env=None):
    """Runs code in a fresh interpreter with the required settings (None in `env` removes a name); returns stdout."""
    full_env = {k: v for k, v in settings_env(**(env or {})).items() if v is not None}
    proc = run_python(code, cwd=cwd, env=full_env, timeout=SUBPROCESS_TIMEOUT, check=False)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture(scope="module")
def mods(tmp_path_factory):
    """The four modules, imported with the required settings from the environment only."""
    with pytest.MonkeyPatch.context() as mp:
        for name, value in REQUIRED_SETTINGS.items():
            mp.setenv(name, value)
        mp.delenv("I18N_DEFAULT_LANGUAGE", raising=False)
        # No stray .env of the working directory may reach the settings.
        mp.chdir(tmp_path_factory.mktemp("cwd"))
        import quillmarsh.common.exception.errors as errors
        import quillmarsh.common.exception.exception_handler as exception_handler
        import quillmarsh.common.i18n as i18n
        import quillmarsh.common.response.response_code as response_code
    return types.SimpleNamespace(
        i18n=i18n, response_code=response_code, errors=errors, exception_handler=exception_handler
    )


@pytest.fixture
def catalogue(mods, monkeypatch):
    """The module's catalogue, emptied for one test and restored afterwards."""
    monkeypatch.setattr(mods.i18n.i18n, "locales", {})
    monkeypatch.setattr(mods.i18n.i18n, "current_language", "zh-CN")
    return mods.i18n.i18n


# --------------------------------------------------------------------------------------------
# Importing


# Modules in the order their imports complete (the order sys.modules ends up in).
CORE = ["quillmarsh.core", "quillmarsh.core.path_conf", "quillmarsh.core.conf"]


@pytest.mark.parametrize(
    "module, loaded",
    [
        ("quillmarsh.common.i18n", [*CORE, "quillmarsh.common.i18n"]),
        (
            "quillmarsh.common.response.response_code",
            ["quillmarsh.common.response", *CORE, "quillmarsh.common.i18n", "quillmarsh.common.response.response_code"],
        ),
        (
            "quillmarsh.common.exception.errors",
            [
                "quillmarsh.common.exception",
                "quillmarsh.common.response",
                *CORE,
                "quillmarsh.common.i18n",
                "quillmarsh.common.response.response_code",
                "quillmarsh.common.exception.errors",
            ],
        ),
        (
            "quillmarsh.common.exception.exception_handler",
            ["quillmarsh.common.exception", *CORE, "quillmarsh.common.exception.exception_handler"],
        ),
    ],
)
def test_import_loads_its_dependencies_in_order(tmp_path, module, loaded):
    out = python_stdout(
        f"""
        import sys, json
        import quillmarsh.common
        before = set(sys.modules)
        import {module}
        print(json.dumps([m for m in sys.modules if m not in before and m.startswith("quillmarsh")]))
        """,
        tmp_path,
    )
    assert json.loads(out) == loaded


@pytest.mark.parametrize(
    "module",
    [
        "quillmarsh.common.i18n",
        "quillmarsh.common.response.response_code",
        "quillmarsh.common.exception.errors",
        "quillmarsh.common.exception.exception_handler",
    ],
)
def test_import_fails_without_required_setting_and_is_not_kept(tmp_path, module):
    out = python_stdout(
        f"""
        import sys
        try:
            import {module}
        except Exception as exc:
            print(type(exc).__name__, "TOKEN_SECRET_KEY" in str(exc), {module!r} in sys.modules)
        """,
        tmp_path,
        env={"TOKEN_SECRET_KEY": None},
    )
    assert out.split() == ["ValidationError", "True", "False"]


@pytest.mark.parametrize("language", [None, "en-US"])
def test_catalogue_after_import_is_empty_and_t_raises_key_error(tmp_path, language):
    out = python_stdout(
        """
        import json
        from quillmarsh.common import i18n as m
        try:
            m.t("response.success")
        except KeyError as exc:
            error = list(exc.args)
        print(json.dumps([m.i18n.locales, m.i18n.current_language, error,
                          m.t.__self__ is m.i18n, m.t.__func__ is m.I18n.t]))
        """,
        tmp_path,
        env={"I18N_DEFAULT_LANGUAGE": language},
    )
    expected_language = language or "zh-CN"
    assert json.loads(out) == [{}, expected_language, [expected_language], True, True]


# --------------------------------------------------------------------------------------------
# quillmarsh.common.i18n: the module and the class


def test_i18n_module_variables(mods):
    import pathlib
    import typing

    import yaml

    import quillmarsh.core.conf
    import quillmarsh.core.path_conf

    m = mods.i18n
    assert m.glob is glob_module and m.json is json and m.os is os and m.yaml is yaml
    assert m.Path is pathlib.Path and m.Any is typing.Any
    assert m.settings is quillmarsh.core.conf.settings
    assert m.LOCALE_DIR == quillmarsh.core.path_conf.LOCALE_DIR
    assert isinstance(m.i18n, m.I18n) and m.__doc__ is None
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == ["glob", "json", "os", "Path", "Any", "yaml", "settings", "LOCALE_DIR", "I18n", "i18n", "t"]


def test_i18n_class_interface(mods):
    I18n = mods.i18n.I18n
    assert I18n.__mro__ == (I18n, object)
    assert I18n.__doc__ == "国际化管理器"
    assert I18n.__module__ == "quillmarsh.common.i18n"
    assert I18n.__init__.__doc__ is None
    assert str(inspect.signature(I18n.__init__)) == "(self)"
    assert I18n.load_locales.__doc__ == "加载语言文本"
    assert str(inspect.signature(I18n.load_locales)) == "(self)"
    assert I18n.load_locales.__qualname__ == "I18n.load_locales"

    t = I18n.t
    assert t.__qualname__ == "I18n.t"
    params = inspect.signature(t).parameters
    assert [(p.name, p.kind, p.default) for p in params.values()] == [
        ("self", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("key", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("default", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
        ("kwargs", inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty),
    ]
    assert t.__annotations__ == {"key": str, "default": Any | None, "return": str}
    assert t.__doc__ == stored_doc(
        "\n"
        "        翻译函数\n"
        "\n"
        "        :param key: 目标文本键，支持点分隔，例如 'response.success'\n"
        "        :param default: 目标语言文本不存在时的默认文本\n"
        "        :param kwargs: 目标文本中的变量参数\n"
        "        :return:\n"
        "        "
    )


def test_new_instance_reads_default_language_each_time(mods, monkeypatch):
    monkeypatch.setattr(mods.i18n, "settings", types.SimpleNamespace(I18N_DEFAULT_LANGUAGE="fr-FR"))
    first, second = mods.i18n.I18n(), mods.i18n.I18n()
    assert (first.locales, first.current_language) == ({}, "fr-FR")
    assert first.locales is not second.locales


# --------------------------------------------------------------------------------------------
# I18n.load_locales


@pytest.fixture
def locale_dir(mods, tmp_path, monkeypatch):
    """A temporary locale directory that load_locales reads through the module variable."""
    directory = tmp_path / "locale"
    directory.mkdir()
    monkeypatch.setattr(mods.i18n, "LOCALE_DIR", directory)
    return directory


def write(directory, name, content):
    path = directory / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    return path


def test_load_locales_reads_every_type_and_yml_wins(mods, locale_dir):
    write(locale_dir, "fr.json", '{"greeting": {"hello": "from json"}}')
    write(locale_dir, "fr.yaml", "greeting:\n  hello: from yaml\n")
    write(locale_dir, "fr.yml", "greeting:\n  hello: from yml\n")
    write(locale_dir, "de.yaml", "greeting:\n  hello: Hallo {name}\n")
    write(locale_dir, "en.US.yaml", "greeting: {hello: dotted}\n")
    write(locale_dir, "zh-CN.json", '{"greeting": {"hello": "你好"}}')
    write(locale_dir, "empty.yaml", "")
    write(locale_dir, ".hidden.json", '{"hidden": true}')
    write(locale_dir, "notes.txt", "not a locale")
    (locale_dir / "sub").mkdir()
    write(locale_dir / "sub", "it.json", '{"greeting": {"hello": "ciao"}}')

    catalogue = mods.i18n.I18n()
    assert catalogue.load_locales() is None
    assert catalogue.locales == {
        "fr": {"greeting": {"hello": "from yml"}},
        "de": {"greeting": {"hello": "Hallo {name}"}},
        "en.US": {"greeting": {"hello": "dotted"}},
        "zh-CN": {"greeting": {"hello": "你好"}},
        "empty": None,
    }
    assert catalogue.t("greeting.hello") == "你好"
    catalogue.current_language = "de"
    assert catalogue.t("greeting.hello", name="Welt") == "Hallo Welt"
    # An empty YAML file stores null: every lookup in that language misses.
    catalogue.current_language = "empty"
    assert catalogue.t("greeting.hello") == "greeting.hello"
    assert catalogue.t("pydantic.x", "fallback") == "fallback"


def test_load_locales_adds_and_replaces_but_never_removes(mods, locale_dir):
    catalogue = mods.i18n.I18n()
    catalogue.locales["kept"] = {"a": "b"}
    write(locale_dir, "fr.json", '{"v": 1}')
    gone = write(locale_dir, "gone.json", '{"v": 2}')
    catalogue.load_locales()
    gone.unlink()
    write(locale_dir, "fr.json", '{"v": 3}')
    catalogue.load_locales()
    assert catalogue.locales == {"kept": {"a": "b"}, "fr": {"v": 3}, "gone": {"v": 2}}


@pytest.mark.parametrize(
    "name, content, error",
    [
        ("broken.json", '{"a": ', json.JSONDecodeError),
        ("bom.json", '\ufeff{"a": "b"}', json.JSONDecodeError),
        ("latin.json", b'{"a": "\xe9"}', UnicodeDecodeError),
        ("broken.yaml", "a: [1, 2\n", "yaml.YAMLError"),
        ("folder.json", None, IsADirectoryError),
    ],
)
def test_load_locales_stops_at_first_failure_keeping_earlier_languages(mods, locale_dir, name, content, error):
    import yaml

    if error == "yaml.YAMLError":
        error = yaml.YAMLError
    for code in ("aa", "bb", "cc"):
        write(locale_dir, f"{code}.json", json.dumps({"code": code}))
    if content is None:
        (locale_dir / name).mkdir()
    else:
        write(locale_dir, name, content)
    write(locale_dir, "later.yml", "code: later\n")

    catalogue = mods.i18n.I18n()
    catalogue.locales["old"] = {"code": "old"}
    with pytest.raises(error):
        catalogue.load_locales()

    # Files are visited JSON first, each pattern in the order glob returns them.
    order = [
        Path(p)
        for pattern in ("*.json", "*.yaml", "*.yml")
        for p in glob_module.glob(os.path.join(locale_dir, pattern))
    ]
    failing = order.index(locale_dir / name)
    expected = {"old": {"code": "old"}}
    expected.update({p.stem: {"code": p.stem} for p in order[:failing]})
    assert catalogue.locales == expected


def test_load_locales_skips_other_letter_case_of_extension_and_code(mods, locale_dir, monkeypatch):
    write(locale_dir, "zh-cn.json", '{"response": {"success": "ok"}}')
    write(locale_dir, "de.JSON", '{"a": "b"}')
    write(locale_dir, "fr.Yml", "a: b\n")

    catalogue = mods.i18n.I18n()
    catalogue.load_locales()
    assert catalogue.locales == {"zh-cn": {"response": {"success": "ok"}}}
    # The code is compared exactly: "zh-cn" does not serve the default language "zh-CN".
    with pytest.raises(KeyError, match="zh-CN"):
        catalogue.t("response.success")

    # Where the platform matches extensions without regard to case, such files are opened and skipped.
    real_glob = glob_module.glob

    def case_blind_glob(pattern):
        suffix = pattern.rsplit(".", 1)[1]
        return real_glob(pattern) + [str(p) for p in locale_dir.iterdir() if p.suffix[1:].lower() == suffix and p.suffix[1:] != suffix]

    monkeypatch.setattr(mods.i18n, "glob", types.SimpleNamespace(glob=case_blind_glob))
    catalogue = mods.i18n.I18n()
    catalogue.load_locales()
    assert catalogue.locales == {"zh-cn": {"response": {"success": "ok"}}}


def test_load_locales_opens_each_file_as_utf8_text_and_closes_it(mods, locale_dir, monkeypatch):
    write(locale_dir, "fr.json", '{"a": "é"}')
    write(locale_dir, "bad.yaml", "a: [\n")
    calls, files = [], []
    real_open = open

    def recording_open(*args, **kwargs):
        calls.append((args, kwargs))
        files.append(real_open(*args, **kwargs))
        return files[-1]

    monkeypatch.setattr(mods.i18n, "open", recording_open, raising=False)
    with pytest.raises(Exception):
        mods.i18n.I18n().load_locales()
    assert calls == [
        ((os.path.join(locale_dir, "fr.json"), "r"), {"encoding": "utf-8"}),
        ((os.path.join(locale_dir, "bad.yaml"), "r"), {"encoding": "utf-8"}),
    ]
    assert all(f.closed for f in files)


class NoExit:
    """What a replaced `open` might return: readable, with __enter__ but no __exit__."""

    def __init__(self, log):
        self.log = log

    def __enter__(self):
        self.log.append("entered")
        return self

    def read(self):
        return "{}"


class SwallowingFile:
    """A file whose __exit__ records what it gets and swallows the exception."""

    def __init__(self, log, text):
        self.log, self.text = log, text

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.log.append(exc_type)
        return True

    def read(self):
        return self.text


def test_load_locales_runs_the_with_statement_of_the_source(mods, locale_dir, monkeypatch):
    write(locale_dir, "fr.json", "")
    write(locale_dir, "de.json", "")

    # Without __exit__ on the type the statement fails before __enter__ runs, with the
    # interpreter's own error for `with`.
    log = []
    monkeypatch.setattr(mods.i18n, "open", lambda *args, **kwargs: NoExit(log), raising=False)
    with pytest.raises((TypeError, AttributeError)) as info:
        mods.i18n.I18n().load_locales()
    with pytest.raises(info.type) as expected:
        with NoExit([]):
            pass
    assert str(info.value) == str(expected.value) and log == []

    # An exception in the block goes to __exit__, which may swallow it: the loop goes on.
    texts = iter(["{not json", '{"a": "b"}'])
    monkeypatch.setattr(mods.i18n, "open", lambda *args, **kwargs: SwallowingFile(log, next(texts)), raising=False)
    catalogue = mods.i18n.I18n()
    catalogue.load_locales()
    assert log == [json.JSONDecodeError, None]
    assert list(catalogue.locales.values()) == [{"a": "b"}]


def test_shipped_locale_files_hold_the_message_keys(mods, monkeypatch):
    import quillmarsh.core.path_conf

    monkeypatch.setattr(mods.i18n, "LOCALE_DIR", quillmarsh.core.path_conf.LOCALE_DIR)
    catalogue = mods.i18n.I18n()
    catalogue.load_locales()
    assert {"zh-CN", "en-US"} <= set(catalogue.locales)
    keys = ["response.success", "response.error", "error.captcha.error", "error.language_not_found"]
    for language in ("zh-CN", "en-US"):
        catalogue.current_language = language
        for key in keys:
            text = catalogue.t(key)
            assert isinstance(text, str) and text and text != key, (language, key)
    catalogue.current_language = "xx-XX"
    assert catalogue.t("response.success") == catalogue.locales["zh-CN"]["error"]["language_not_found"]


# --------------------------------------------------------------------------------------------
# I18n.t

ZH = {
    "response": {"success": "成功", "error": "", "count": "共 {n} 条", "zero": 0, "no": False, "none": None},
    "error": {"language_not_found": "没有 {lang} 的文本"},
    "a": {"": {"b": "two dots"}, "nested": {}},
    "pos": "{0}",
}


@pytest.mark.parametrize(
    "key, args, kwargs, expected",
    [
        ("response.success", (), {}, "成功"),
        ("response", (), {}, ZH["response"]),
        ("response.success.more", (), {}, "response.success.more"),
        ("response.missing", (), {}, "response.missing"),
        ("response.missing", ("fallback",), {}, "response.missing"),
        ("服务器内部错误", (), {}, "服务器内部错误"),
        ("pydantic.missing", (), {}, None),
        ("pydantic.missing", ("fallback",), {}, "fallback"),
        ("pydantic.missing", (), {"default": "kw fallback"}, "kw fallback"),
        ("", ("fallback",), {}, "fallback"),
        ("response.error", (), {}, None),
        ("response.error", ("fallback",), {}, "fallback"),
        ("response.zero", ("fallback",), {}, "fallback"),
        ("response.no", ("fallback",), {}, "fallback"),
        ("response.none", ("fallback",), {}, "fallback"),
        ("a.nested", ("fallback",), {}, "fallback"),
        ("a..b", (), {}, "two dots"),
        ("response.count", (), {}, "共 {n} 条"),
        ("response.count", (), {"n": 3}, "共 3 条"),
        ("missing.{n}", (), {"n": 7}, "missing.7"),
        ("response.error", (), {"n": 7}, None),
    ],
)
def test_t_walks_the_catalogue(catalogue, key, args, kwargs, expected):
    catalogue.locales = {"zh-CN": ZH}
    assert catalogue.t(key, *args, **kwargs) == expected


@pytest.mark.parametrize(
    "key, kwargs, error",
    [
        ("response.count", {"m": 1}, KeyError),
        ("pos", {"m": 1}, IndexError),
        ("response", {"n": 1}, AttributeError),
        ("missing.{x}", {"n": 1}, KeyError),
        (42, {}, AttributeError),
        (None, {}, AttributeError),
    ],
)
def test_t_propagates_format_and_key_errors(catalogue, key, kwargs, error):
    catalogue.locales = {"zh-CN": ZH}
    with pytest.raises(error):
        catalogue.t(key, **kwargs)


def test_t_error_traceback_names_the_method(mods, catalogue):
    with pytest.raises(AttributeError) as info:
        mods.i18n.t(123)
    assert str(info.value) == "'int' object has no attribute 'split'"
    assert info.value.__cause__ is None and info.value.__context__ is None
    entries = traceback.extract_tb(info.value.__traceback__)
    assert [(e.name, e.filename) for e in entries[1:]] == [("t", mods.i18n.__file__)]
    frame = list(traceback.walk_tb(info.value.__traceback__))[-1][0]
    assert frame.f_globals is vars(mods.i18n)
    if sys.version_info >= (3, 11):
        assert frame.f_code.co_qualname == "I18n.t"


def test_t_walks_dict_subclasses_but_not_other_mappings(catalogue):
    class Texts(dict):
        pass

    catalogue.locales = {"zh-CN": Texts(response=Texts(success="subclass")), "fr": types.MappingProxyType({"a": "b"})}
    assert catalogue.t("response.success") == "subclass"
    catalogue.current_language = "fr"
    assert catalogue.t("a") == "a"


@pytest.mark.parametrize(
    "default_catalogue, key, kwargs, expected",
    [
        (ZH, "response.success", {}, "没有 {lang} 的文本"),
        (ZH, "pydantic.missing", {}, "没有 {lang} 的文本"),
        (ZH, "anything", {"lang": "fr"}, "没有 fr 的文本"),
        ({"response": {"success": "成功"}}, "response.success", {}, "response.success"),
        ({"response": {"success": "成功"}}, "pydantic.missing", {}, "pydantic.missing"),
        (None, "response.success", {}, "response.success"),
    ],
)
def test_t_for_current_language_without_catalogue(catalogue, default_catalogue, key, kwargs, expected):
    catalogue.locales = {"zh-CN": default_catalogue}
    catalogue.current_language = "fr"
    assert catalogue.t(key, **kwargs) == expected


def test_t_without_any_catalogue_raises_key_error_chained(catalogue, mods, monkeypatch):
    catalogue.current_language = "fr"
    with pytest.raises(KeyError) as info:
        catalogue.t("response.success")
    assert info.value.args == ("zh-CN",)
    assert isinstance(info.value.__context__, KeyError) and info.value.__context__.args == ("fr",)

    # The default language is read from the module's settings on every call.
    catalogue.locales = {"en-US": {"error": {"language_not_found": "none"}}}
    monkeypatch.setattr(mods.i18n, "settings", types.SimpleNamespace(I18N_DEFAULT_LANGUAGE="en-US"))
    assert catalogue.t("response.success") == "none"
    monkeypatch.setattr(mods.i18n, "settings", types.SimpleNamespace())
    with pytest.raises(AttributeError) as info:
        catalogue.t("response.success")
    assert isinstance(info.value.__context__, KeyError)


def test_t_propagates_errors_other_than_a_missing_language(catalogue):
    catalogue.locales = {"zh-CN": ZH}
    catalogue.current_language = ["unhashable"]
    with pytest.raises(TypeError):
        catalogue.t("response.success")


def test_module_t_uses_the_module_catalogue(catalogue, mods):
    catalogue.locales = {"zh-CN": ZH}
    assert mods.i18n.t("response.success") == "成功"
    assert mods.i18n.t(key="response.count", default="x", n=2) == "共 2 条"


def test_t_looks_up_isinstance_and_dict_when_it_runs(catalogue, mods, monkeypatch):
    catalogue.locales = {"zh-CN": ZH}
    checked = []

    def recording_isinstance(obj, cls):
        checked.append(cls)
        return isinstance(obj, cls)

    monkeypatch.setattr(mods.i18n, "isinstance", recording_isinstance, raising=False)
    assert catalogue.t("response.success") == "成功"
    assert checked == [dict, dict]
    monkeypatch.setattr(mods.i18n, "dict", types.MappingProxyType, raising=False)
    assert catalogue.t("response.success") == "response.success"
    assert checked[2:] == [types.MappingProxyType]


class Dotted:
    """A key that is not a str: the lookup only needs its split method."""

    def __init__(self, *parts):
        self.parts = parts

    def split(self, sep):
        assert sep == "."
        return self.parts


def test_t_takes_any_key_with_a_split_method(catalogue):
    catalogue.locales = {"zh-CN": ZH}
    assert catalogue.t(Dotted("response", "success")) == "成功"
    assert catalogue.t(Dotted("pydantic", "missing"), "fallback") == "fallback"
    key = Dotted("missing")
    assert catalogue.t(key) is key


# --------------------------------------------------------------------------------------------
# quillmarsh.common.response.response_code

MEMBERS = [
    ("CustomResponseCode", "HTTP_200", (200, "response.success")),
    ("CustomResponseCode", "HTTP_400", (400, "response.error")),
    ("CustomResponseCode", "HTTP_500", (500, "服务器内部错误")),
    ("CustomErrorCode", "CAPTCHA_ERROR", (40001, "error.captcha.error")),
]

STANDARD_CODES = (
    [100, 101, 102, 103]
    + [200, 201, 202, 203, 204, 205, 206, 207, 208, 226]
    + [300, 301, 302, 303, 304, 305, 307, 308]
    + list(range(400, 419))
    + [421, 422, 423, 424, 425, 426, 427, 428, 429, 430, 431, 451]
    + list(range(500, 512))
)
STANDARD_NAMES = [f"HTTP_{n}" for n in STANDARD_CODES] + [
    f"WS_{n}" for n in [1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 3000, 3003]
]


def test_response_code_module_variables(mods):
    m = mods.response_code
    assert m.dataclasses is dataclasses and m.Enum is enum.Enum
    assert m.t is mods.i18n.t
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == [
        "dataclasses",
        "Enum",
        "t",
        "CustomCodeBase",
        "CustomResponseCode",
        "CustomErrorCode",
        "CustomResponse",
        "StandardResponseCode",
    ]
    assert m.__doc__ is None


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("CustomCodeBase", enum.Enum, "自定义状态码基类"),
        ("CustomResponseCode", "CustomCodeBase", "自定义响应状态码"),
        ("CustomErrorCode", "CustomCodeBase", "自定义错误状态码"),
        ("CustomResponse", object, stored_doc("\n    提供开放式响应状态码，而不是枚举，如果你想自定义响应信息，这可能很有用\n    ")),
        ("StandardResponseCode", object, "标准响应状态码"),
    ],
)
def test_response_code_classes(mods, name, base, doc):
    cls = getattr(mods.response_code, name)
    if isinstance(base, str):
        base = getattr(mods.response_code, base)
    assert cls.__bases__ == (base,)
    assert cls.__doc__ == doc
    assert (cls.__module__, cls.__qualname__) == ("quillmarsh.common.response.response_code", name)


def test_code_base_properties(mods):
    base = mods.response_code.CustomCodeBase
    assert list(base) == []
    for name, doc, returns in [("code", "获取状态码", int), ("msg", "获取状态码信息", str)]:
        prop = vars(base)[name]
        assert type(prop) is property and prop.fset is None and prop.fdel is None
        assert prop.fget.__qualname__ == f"CustomCodeBase.{name}"
        assert prop.fget.__doc__ == doc
        assert prop.fget.__annotations__ == {"return": returns}
        assert str(inspect.signature(prop.fget)) == f"(self) -> {returns.__name__}"
    member = mods.response_code.CustomErrorCode.CAPTCHA_ERROR
    with pytest.raises(AttributeError):
        member.code = 1


@pytest.mark.parametrize("enum_name, name, value", MEMBERS)
def test_members_and_msg_through_t(mods, monkeypatch, enum_name, name, value):
    member = getattr(getattr(mods.response_code, enum_name), name)
    assert (member.name, member.value, member.code) == (name, value, value[0])
    assert type(member.code) is int and member != value[0]
    assert getattr(mods.response_code, enum_name)(value) is member

    calls = []

    def recording_t(*args, **kwargs):
        calls.append((args, kwargs))
        return f"text #{len(calls)}"

    monkeypatch.setattr(mods.response_code, "t", recording_t)
    assert member.msg == "text #1"
    assert member.msg == "text #2"  # nothing is cached
    assert calls == [((value[1],), {})] * 2


def test_member_iteration_and_lookup_by_number_fails(mods):
    rc = mods.response_code
    assert list(rc.CustomResponseCode) == [rc.CustomResponseCode.HTTP_200, rc.CustomResponseCode.HTTP_400, rc.CustomResponseCode.HTTP_500]
    assert list(rc.CustomErrorCode) == [rc.CustomErrorCode.CAPTCHA_ERROR]
    with pytest.raises(ValueError):
        rc.CustomResponseCode(200)


@pytest.mark.parametrize("language", ["zh-CN", "en-US"])
def test_msg_with_shipped_catalogue(mods, catalogue, monkeypatch, language):
    import quillmarsh.core.path_conf

    monkeypatch.setattr(mods.i18n, "LOCALE_DIR", quillmarsh.core.path_conf.LOCALE_DIR)
    catalogue.load_locales()
    catalogue.current_language = language
    rc = mods.response_code
    for enum_name, name, value in MEMBERS:
        member = getattr(getattr(rc, enum_name), name)
        assert member.msg == catalogue.t(value[1]), name
    assert rc.CustomResponseCode.HTTP_200.msg == catalogue.locales[language]["response"]["success"]
    assert rc.CustomResponseCode.HTTP_500.msg == "服务器内部错误"


def test_msg_fails_as_t_does(mods, catalogue, monkeypatch):
    member = mods.response_code.CustomErrorCode.CAPTCHA_ERROR
    with pytest.raises(KeyError, match="zh-CN"):
        member.msg
    monkeypatch.delattr(mods.response_code, "t")
    with pytest.raises(NameError, match="'t'"):
        member.msg


def _own_value_member(mods):
    class Own(mods.response_code.CustomCodeBase):
        A = (1, "response.success")

        @property
        def value(self):
            return (5, "own")

    return Own.A


def _patch_value_get(monkeypatch):
    """Enum.value's descriptor class gets a __get__ of its own."""
    descriptor_type = type(vars(enum.Enum)["value"])
    original = descriptor_type.__get__

    def __get__(self, instance, ownerclass=None):
        value = original(self, instance, ownerclass)
        return (value[0] + 100, "patched get") if instance is not None and isinstance(value, tuple) else value

    monkeypatch.setattr(descriptor_type, "__get__", __get__)


def _patch_value_fget(monkeypatch):
    """Enum.value's descriptor gets another fget."""
    monkeypatch.setattr(vars(enum.Enum)["value"], "fget", lambda self: (self._value_[0] + 200, "patched fget"))


def _patch_value_code(monkeypatch):
    """The function behind Enum.value gets other code."""
    fget = vars(enum.Enum)["value"].fget
    monkeypatch.setattr(fget, "__code__", (lambda self: (self._value_[0] + 300, "patched code")).__code__)


# The member's value as the code and msg properties read it, however `value` is found.
@pytest.mark.parametrize(
    "setup, code, key",
    [
        (lambda mods, mp: mods.response_code.CustomErrorCode.CAPTCHA_ERROR, 40001, "error.captcha.error"),
        (lambda mods, mp: _own_value_member(mods), 5, "own"),
        (lambda mods, mp: _patch_value_get(mp) or mods.response_code.CustomErrorCode.CAPTCHA_ERROR, 40101, "patched get"),
        (lambda mods, mp: _patch_value_fget(mp) or mods.response_code.CustomErrorCode.CAPTCHA_ERROR, 40201, "patched fget"),
        (lambda mods, mp: _patch_value_code(mp) or mods.response_code.CustomErrorCode.CAPTCHA_ERROR, 40301, "patched code"),
    ],
    ids=["enum value", "own value property", "value descriptor's __get__", "descriptor's fget", "fget's code"],
)
def test_code_and_msg_read_value_as_found(mods, monkeypatch, setup, code, key):
    member = setup(mods, monkeypatch)
    monkeypatch.setattr(mods.response_code, "t", lambda k: f"t({k})")
    assert (member.code, member.msg) == (code, f"t({key})")
    assert member.value == (code, key)


def test_custom_response_record(mods):
    CustomResponse = mods.response_code.CustomResponse
    assert dataclasses.is_dataclass(CustomResponse)
    assert [(f.name, f.type) for f in dataclasses.fields(CustomResponse)] == [("code", int), ("msg", str)]
    assert str(inspect.signature(CustomResponse)) == "(code: int, msg: str) -> None"
    record = CustomResponse(200, "fine")
    assert (record.code, record.msg) == (200, "fine")
    assert record == CustomResponse(code=200, msg="fine") and record != CustomResponse(201, "fine")
    assert repr(record) == "CustomResponse(code=200, msg='fine')"
    record.msg = "changed"
    assert record.msg == "changed"
    with pytest.raises(TypeError):
        record < record
    for args in [(), (200,)]:
        with pytest.raises(TypeError):
            CustomResponse(*args)


def test_standard_response_code_attributes(mods):
    cls = mods.response_code.StandardResponseCode
    names = [n for n in vars(cls) if not n.startswith("__")]
    assert names == STANDARD_NAMES and len(names) == 82
    for name in names:
        value = getattr(cls, name)
        assert type(value) is int and value == int(name.split("_")[1])
    for missing in ["HTTP_306", "HTTP_419", "HTTP_420", "WS_1004"]:
        with pytest.raises(AttributeError):
            getattr(cls, missing)
    assert not isinstance(cls, enum.EnumMeta)


# --------------------------------------------------------------------------------------------
# quillmarsh.common.exception.errors

MIXIN_DEFAULTS = {"data": None, "background": None}
# class, base, docstring, keyword defaults of __init__, code (None: no code at all)
ERROR_CLASSES = [
    ("BaseExceptionMixin", Exception, "基础异常混入类", {"msg": None, **MIXIN_DEFAULTS}, None),
    ("RequestError", "BaseExceptionMixin", "请求异常", {"code": 400, "msg": "Bad Request", **MIXIN_DEFAULTS}, 400),
    ("ForbiddenError", "BaseExceptionMixin", "禁止访问异常", {"msg": "Forbidden", **MIXIN_DEFAULTS}, 403),
    ("NotFoundError", "BaseExceptionMixin", "资源不存在异常", {"msg": "Not Found", **MIXIN_DEFAULTS}, 404),
    ("ServerError", "BaseExceptionMixin", "服务器异常", {"msg": "Internal Server Error", **MIXIN_DEFAULTS}, 500),
    ("GatewayError", "BaseExceptionMixin", "网关异常", {"msg": "Bad Gateway", **MIXIN_DEFAULTS}, 502),
    ("AuthorizationError", "BaseExceptionMixin", "授权异常", {"msg": "Permission Denied", **MIXIN_DEFAULTS}, 403),
    ("ConflictError", "BaseExceptionMixin", "资源冲突异常", {"msg": "Conflict", **MIXIN_DEFAULTS}, 409),
]
MIXIN_FAMILY = [row[0] for row in ERROR_CLASSES]


def test_errors_module_variables(mods):
    import fastapi
    import starlette.background

    m = mods.errors
    assert m.Any is Any and m.HTTPException is fastapi.HTTPException
    assert m.BackgroundTask is starlette.background.BackgroundTask
    assert m.CustomErrorCode is mods.response_code.CustomErrorCode
    assert m.StandardResponseCode is mods.response_code.StandardResponseCode
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == [
        "Any",
        "HTTPException",
        "BackgroundTask",
        "CustomErrorCode",
        "StandardResponseCode",
        "BaseExceptionMixin",
        "HTTPError",
        "CustomError",
        "RequestError",
        "ForbiddenError",
        "NotFoundError",
        "ServerError",
        "GatewayError",
        "AuthorizationError",
        "TokenError",
        "ConflictError",
    ]
    assert m.__doc__ is None and not hasattr(m, "__all__")


def init_annotations(**extra):
    from starlette.background import BackgroundTask

    return {**extra, "data": Any, "background": BackgroundTask | None}


@pytest.mark.parametrize("name, base, doc, defaults, code", ERROR_CLASSES)
def test_mixin_family_with_no_arguments(mods, name, base, doc, defaults, code):
    cls = getattr(mods.errors, name)
    base = getattr(mods.errors, base) if isinstance(base, str) else base
    assert cls.__bases__ == (base,) and cls.__doc__ == doc
    assert (cls.__module__, cls.__qualname__) == ("quillmarsh.common.exception.errors", name)

    init = cls.__init__
    assert init.__qualname__ == f"{name}.__init__" and init.__doc__ is None
    params = list(inspect.signature(init).parameters.values())
    assert params[0].name == "self" and params[0].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert {p.name: p.default for p in params[1:]} == defaults
    assert [p.name for p in params[1:]] == list(defaults)
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params[1:])
    annotations = init_annotations(**({"code": int} if "code" in defaults else {}), msg=str)
    assert init.__annotations__ == annotations and list(init.__annotations__) == list(defaults)

    error = cls()
    assert (error.msg, error.data, error.background) == (defaults["msg"], None, None)
    assert error.args == () and str(error) == ""
    assert isinstance(error, Exception) and isinstance(error, mods.errors.BaseExceptionMixin)
    if code is None:
        assert not hasattr(error, "code")
    else:
        assert error.code == code and type(error.code) is int
        # RequestError keeps its code on the instance; the others share the class attribute.
        assert ("code" in vars(error)) == (name == "RequestError")


def construction(call):
    try:
        error = call()
    except TypeError as e:
        return ("TypeError", str(e))
    return (type(error), error.args, str(error), vars(error))


@pytest.mark.parametrize("name", MIXIN_FAMILY)
def test_mixin_family_constructs_as_type_call_does(mods, name):
    # The error classes are called without packing the arguments for type.__call__; the
    # results, refusals included, are those of type.__call__.
    cls = getattr(mods.errors, name)
    for args, kwargs in [((), {}), ((), {"msg": "m", "data": [1]}), (("m",), {}), ((), {"bogus": 1})]:
        assert construction(lambda: cls(*args, **kwargs)) == construction(lambda: type.__call__(cls, *args, **kwargs))


@pytest.mark.parametrize("name", MIXIN_FAMILY)
def test_mixin_family_with_keywords(mods, name):
    from starlette.background import BackgroundTask

    cls = getattr(mods.errors, name)
    task = BackgroundTask(print)
    payload = {"id": 1}
    error = cls(msg="custom", data=payload, background=task)
    assert (error.msg, error.data, error.background) == ("custom", payload, task)
    assert error.data is payload and error.args == () and str(error) == ""


@pytest.mark.parametrize("name", MIXIN_FAMILY[2:])
@pytest.mark.parametrize(
    "args, kwargs",
    [(("positional",), {}), ((), {"code": 401}), ((), {"unknown": 1}), ((), {"headers": {}})],
)
def test_fixed_code_classes_refuse_other_arguments(mods, name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(mods.errors, name)(*args, **kwargs)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("BaseExceptionMixin", ("message",), {}),
        ("BaseExceptionMixin", (), {"code": 1}),
        ("RequestError", (422,), {}),
        ("CustomError", (), {}),
        ("CustomError", (), {"error": None, "msg": "x"}),
        ("HTTPError", (), {}),
        ("HTTPError", (404,), {}),
        ("HTTPError", (), {"code": 404, "data": 1}),
        ("HTTPError", (), {"code": 404, "background": None}),
        ("TokenError", ("message",), {}),
        ("TokenError", (), {"data": 1}),
        ("TokenError", (), {"background": None}),
        ("TokenError", (), {"code": 401}),
    ],
)
def test_argument_binding_errors(mods, name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(mods.errors, name)(*args, **kwargs)


def test_request_error_code(mods):
    error = mods.errors.RequestError(code=422, msg="Unprocessable")
    assert (error.code, error.msg) == (422, "Unprocessable")
    assert "code" not in vars(mods.errors.RequestError)


def test_mixin_declares_code_only(mods):
    cls = mods.errors.BaseExceptionMixin
    assert cls.__annotations__ == {"code": int} and "code" not in vars(cls)
    error = cls(msg="only a message")
    assert error.msg == "only a message" and not hasattr(error, "code") and str(error) == ""


def test_custom_error(mods, catalogue):
    from starlette.background import BackgroundTask

    errors = mods.errors
    init = errors.CustomError.__init__
    assert [(p.name, p.kind, p.default) for p in list(inspect.signature(init).parameters.values())[1:]] == [
        ("error", inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty),
        ("data", inspect.Parameter.KEYWORD_ONLY, None),
        ("background", inspect.Parameter.KEYWORD_ONLY, None),
    ]
    assert init.__annotations__ == {
        "error": mods.response_code.CustomErrorCode,
        "data": Any,
        "background": BackgroundTask | None,
    }
    assert errors.CustomError.__doc__ == "自定义异常" and errors.CustomError.__bases__ == (errors.BaseExceptionMixin,)

    catalogue.locales = {"zh-CN": {"error": {"captcha": {"error": "验证码错误"}}}}
    member = mods.response_code.CustomErrorCode.CAPTCHA_ERROR
    error = errors.CustomError(error=member, data=[1])
    assert (error.code, error.msg, error.data, error.background) == (40001, "验证码错误", [1], None)
    assert error.msg == member.msg and error.args == () and str(error) == ""

    # Any object with code and msg will do.
    error = errors.CustomError(error=types.SimpleNamespace(code="E1", msg="duck"))
    assert (error.code, error.msg) == ("E1", "duck")
    with pytest.raises(AttributeError):
        errors.CustomError(error=types.SimpleNamespace(msg="no code"))


def test_custom_error_failing_translation_propagates_after_code_is_stored(mods, catalogue):
    errors = mods.errors
    error = errors.CustomError.__new__(errors.CustomError)
    with pytest.raises(KeyError, match="zh-CN"):
        error.__init__(error=mods.response_code.CustomErrorCode.CAPTCHA_ERROR)
    assert error.code == 40001 and not hasattr(error, "msg")


def test_base_initialisers_follow_the_mro(mods):
    calls = []

    class Recording(mods.errors.BaseExceptionMixin):
        def __init__(self, *args, **kwargs):
            calls.append((type(self).__name__, args, kwargs))
            super().__init__(**kwargs)

    class Forbidden(mods.errors.ForbiddenError, Recording):
        pass

    class Custom(mods.errors.CustomError, Recording):
        pass

    class Request(mods.errors.RequestError, Recording):
        pass

    error = Forbidden(data=1)
    assert (error.code, error.msg, error.data) == (403, "Forbidden", 1)
    Custom(error=types.SimpleNamespace(code=7, msg="m"))
    Request(code=418)
    assert calls == [
        ("Forbidden", (), {"msg": "Forbidden", "data": 1, "background": None}),
        ("Custom", (), {"msg": "m", "data": None, "background": None}),
        ("Request", (), {"msg": "Bad Request", "data": None, "background": None}),
    ]


def test_http_error(mods):
    import fastapi
    from starlette.exceptions import HTTPException as StarletteHTTPException

    errors = mods.errors
    cls = errors.HTTPError
    assert cls.__bases__ == (fastapi.HTTPException,) and cls.__doc__ == "HTTP 异常"
    assert not hasattr(cls, "code")
    init = cls.__init__
    assert [(p.name, p.kind, p.default) for p in list(inspect.signature(init).parameters.values())[1:]] == [
        ("code", inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty),
        ("msg", inspect.Parameter.KEYWORD_ONLY, None),
        ("headers", inspect.Parameter.KEYWORD_ONLY, None),
    ]
    assert init.__annotations__ == {"code": int, "msg": Any, "headers": dict[str, Any] | None}

    error = cls(code=404)
    reference = StarletteHTTPException(404)
    assert (error.status_code, error.detail, error.headers) == (404, reference.detail, None)
    error = cls(code=409, msg={"why": "conflict"}, headers={"X-A": "1"})
    assert (error.status_code, error.detail, error.headers) == (409, {"why": "conflict"}, {"X-A": "1"})
    assert not hasattr(error, "code")


@pytest.mark.parametrize(
    "headers, expected",
    [
        ((), {"WWW-Authenticate": "Bearer"}),
        (None, {"WWW-Authenticate": "Bearer"}),
        ({}, {"WWW-Authenticate": "Bearer"}),
        ({"X-Token": "expired"}, {"X-Token": "expired"}),
    ],
)
def test_token_error_headers(mods, headers, expected):
    kwargs = {} if headers == () else {"headers": headers}
    error = mods.errors.TokenError(**kwargs)
    assert (error.status_code, error.detail, error.headers) == (401, "Not Authenticated", expected)
    if headers:
        assert error.headers is headers


def test_token_error(mods):
    import fastapi

    errors = mods.errors
    cls = errors.TokenError
    assert cls.__bases__ == (errors.HTTPError,) and cls.__doc__ == "Token 异常"
    assert vars(cls)["code"] == 401
    init = cls.__init__
    assert [(p.name, p.default) for p in list(inspect.signature(init).parameters.values())[1:]] == [
        ("msg", "Not Authenticated"),
        ("headers", None),
    ]
    assert init.__annotations__ == {"msg": str, "headers": dict[str, Any] | None}

    first, second = cls(msg="expired"), cls()
    assert first.detail == "expired"
    first.headers["X-Extra"] = "1"
    assert second.headers == {"WWW-Authenticate": "Bearer"}
    assert first.headers is not second.headers

    class Custom(cls):
        code = 499

    assert Custom().status_code == 499

    assert isinstance(first, errors.HTTPError) and isinstance(first, fastapi.HTTPException)
    assert not isinstance(first, errors.BaseExceptionMixin)
    forbidden = errors.ForbiddenError()
    assert isinstance(forbidden, errors.BaseExceptionMixin) and not isinstance(forbidden, fastapi.HTTPException)


# --------------------------------------------------------------------------------------------
# Class namespaces: the entries and their order are the compiler's

# Python twins of the classes, compiled here against the native module's namespace.
FIXED_CODE_TWIN = '''
class {name}(BaseExceptionMixin):
    """{doc}"""
    code = StandardResponseCode.{code}
    def __init__(self, *, msg: str = "{msg}", data: Any = None, background: BackgroundTask | None = None):
        super().__init__(msg=msg, data=data, background=background)
'''
CLASS_TWINS = {
    "i18n": '''
class I18n:
    """国际化管理器"""
    def __init__(self):
        self.locales = {}
        self.current_language = settings.I18N_DEFAULT_LANGUAGE
    def load_locales(self):
        """加载语言文本"""
    def t(self, key: str, default: Any | None = None, **kwargs) -> str:
        """翻译函数"""
''',
    "response_code": '''
class CustomCodeBase(Enum):
    """自定义状态码基类"""
    @property
    def code(self) -> int:
        """获取状态码"""
        return self.value[0]
    @property
    def msg(self) -> str:
        """获取状态码信息"""
        return t(self.value[1])

class CustomResponseCode(CustomCodeBase):
    """自定义响应状态码"""
    HTTP_200 = (200, "response.success")
    HTTP_400 = (400, "response.error")
    HTTP_500 = (500, "服务器内部错误")

class CustomErrorCode(CustomCodeBase):
    """自定义错误状态码"""
    CAPTCHA_ERROR = (40001, "error.captcha.error")

@dataclasses.dataclass
class CustomResponse:
    """
    提供开放式响应状态码，而不是枚举，如果你想自定义响应信息，这可能很有用
    """
    code: int
    msg: str

class StandardResponseCode:
    """标准响应状态码"""
''' + "".join(f"    {name} = {name.split('_')[1]}\n" for name in STANDARD_NAMES),
    "errors": '''
class BaseExceptionMixin(Exception):
    """基础异常混入类"""
    code: int
    def __init__(self, *, msg: str = None, data: Any = None, background: BackgroundTask | None = None):
        self.msg = msg
        self.data = data
        self.background = background

class HTTPError(HTTPException):
    """HTTP 异常"""
    def __init__(self, *, code: int, msg: Any = None, headers: dict[str, Any] | None = None):
        super().__init__(status_code=code, detail=msg, headers=headers)

class CustomError(BaseExceptionMixin):
    """自定义异常"""
    def __init__(self, *, error: CustomErrorCode, data: Any = None, background: BackgroundTask | None = None):
        self.code = error.code
        super().__init__(msg=error.msg, data=data, background=background)

class RequestError(BaseExceptionMixin):
    """请求异常"""
    def __init__(self, *, code: int = StandardResponseCode.HTTP_400, msg: str = "Bad Request", data: Any = None,
                 background: BackgroundTask | None = None):
        self.code = code
        super().__init__(msg=msg, data=data, background=background)
''' + "".join(
        FIXED_CODE_TWIN.format(name=name, doc=doc, code=code, msg=msg)
        for name, doc, code, msg in [
            ("ForbiddenError", "禁止访问异常", "HTTP_403", "Forbidden"),
            ("NotFoundError", "资源不存在异常", "HTTP_404", "Not Found"),
            ("ServerError", "服务器异常", "HTTP_500", "Internal Server Error"),
            ("GatewayError", "网关异常", "HTTP_502", "Bad Gateway"),
            ("AuthorizationError", "授权异常", "HTTP_403", "Permission Denied"),
        ]
    ) + '''
class TokenError(HTTPError):
    """Token 异常"""
    code = StandardResponseCode.HTTP_401
    def __init__(self, *, msg: str = "Not Authenticated", headers: dict[str, Any] | None = None):
        super().__init__(code=self.code, msg=msg, headers=headers or {"WWW-Authenticate": "Bearer"})
''' + FIXED_CODE_TWIN.format(name="ConflictError", doc="资源冲突异常", code="HTTP_409", msg="Conflict"),
}


@pytest.fixture(scope="module")
def class_twins(mods):
    twins = {}
    for module, source in CLASS_TWINS.items():
        namespace = dict(vars(getattr(mods, module)))
        exec(compile(source, f"<{module} twins>", "exec"), namespace)
        twins[module] = namespace
    return twins


@pytest.mark.parametrize(
    "module, name, static_attributes",
    [
        ("i18n", "I18n", ("current_language", "locales")),
        ("response_code", "CustomCodeBase", ()),
        ("response_code", "CustomResponseCode", ()),
        ("response_code", "CustomErrorCode", ()),
        ("response_code", "CustomResponse", ()),
        ("response_code", "StandardResponseCode", ()),
        ("errors", "BaseExceptionMixin", ("background", "data", "msg")),
        ("errors", "HTTPError", ()),
        ("errors", "CustomError", ("code",)),
        ("errors", "RequestError", ("code",)),
        ("errors", "ForbiddenError", ()),
        ("errors", "NotFoundError", ()),
        ("errors", "ServerError", ()),
        ("errors", "GatewayError", ()),
        ("errors", "AuthorizationError", ()),
        ("errors", "TokenError", ()),
        ("errors", "ConflictError", ()),
    ],
)
def test_class_namespace_as_the_compiler_builds_it(mods, class_twins, module, name, static_attributes):
    native, twin = getattr(getattr(mods, module), name), class_twins[module][name]
    assert list(vars(native)) == list(vars(twin))
    if sys.version_info >= (3, 13):
        assert native.__static_attributes__ == twin.__static_attributes__ == static_attributes
        assert type(native.__firstlineno__) is int
    else:
        assert "__static_attributes__" not in vars(native) and "__firstlineno__" not in vars(native)


# --------------------------------------------------------------------------------------------
# quillmarsh.common.exception.exception_handler

HANDLER_DOC = (
    "\n"
    "        全局未知异常处理\n"
    "\n"
    "        :param request: FastAPI 请求对象\n"
    "        :param exc: 未知异常\n"
    "        :return:\n"
    "        "
)


def test_exception_handler_module(mods):
    import fastapi
    import fastapi.exceptions
    import fastapi.responses
    import pydantic
    import starlette.exceptions

    import quillmarsh.core.conf

    m = mods.exception_handler
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == [
        "FastAPI",
        "Request",
        "RequestValidationError",
        "ValidationError",
        "HTTPException",
        "settings",
        "JSONResponse",
        "register_exception",
    ]
    assert m.FastAPI is fastapi.FastAPI and m.Request is fastapi.Request
    assert m.RequestValidationError is fastapi.exceptions.RequestValidationError
    assert m.ValidationError is pydantic.ValidationError
    assert m.HTTPException is starlette.exceptions.HTTPException
    assert m.settings is quillmarsh.core.conf.settings
    assert m.JSONResponse is fastapi.responses.JSONResponse
    assert m.__doc__ is None

    register = m.register_exception
    assert register.__doc__ is None and register.__qualname__ == "register_exception"
    assert str(inspect.signature(register)) == "(app: fastapi.applications.FastAPI)"
    assert register.__annotations__ == {"app": fastapi.FastAPI}
    assert not inspect.iscoroutinefunction(register)


def test_register_exception_installs_a_new_handler_each_call(mods):
    import fastapi

    apps = [fastapi.FastAPI(), fastapi.FastAPI()]
    for app in apps:
        assert mods.exception_handler.register_exception(app=app) is None
    first, second = (app.exception_handlers[Exception] for app in apps)
    assert first is not second
    for handler in (first, second):
        assert inspect.iscoroutinefunction(handler) and asyncio.iscoroutinefunction(handler)
        assert handler.__name__ == "all_unknown_exception_handler"
        assert handler.__qualname__ == "register_exception.<locals>.all_unknown_exception_handler"
        assert handler.__module__ == "quillmarsh.common.exception.exception_handler"
        assert handler.__annotations__ == {"request": fastapi.Request, "exc": Exception}
        assert str(inspect.signature(handler)) == "(request: starlette.requests.Request, exc: Exception)"
        assert handler.__doc__ == stored_doc(HANDLER_DOC)
    # Only the handler for Exception is added.
    assert set(apps[0].exception_handlers) == set(fastapi.FastAPI().exception_handlers) | {Exception}


def test_register_exception_needs_exception_handler_method(mods):
    with pytest.raises(AttributeError):
        mods.exception_handler.register_exception(object())


def test_register_exception_evaluates_the_annotations_at_each_call(mods, monkeypatch):
    import fastapi

    first = handler_of(mods)

    class Marker:
        pass

    monkeypatch.setattr(mods.exception_handler, "Request", Marker)
    second = handler_of(mods)
    assert second is not first
    assert second.__annotations__ == {"request": Marker, "exc": Exception}
    assert first.__annotations__ == {"request": fastapi.Request, "exc": Exception}
    assert str(inspect.signature(second)) == f"(request: {Marker.__module__}.{Marker.__qualname__}, exc: Exception)"


def test_register_exception_handlers_own_their_annotations(mods):
    import fastapi

    first, second = handler_of(mods), handler_of(mods)
    annotations = first.__annotations__
    assert first.__annotations__ is annotations
    annotations["exc"] = ValueError
    del annotations["request"]
    assert first.__annotations__ == {"exc": ValueError}
    assert second.__annotations__ == {"request": fastapi.Request, "exc": Exception}
    assert handler_of(mods).__annotations__ == {"request": fastapi.Request, "exc": Exception}
    first.__annotations__ = None
    assert first.__annotations__ == {}


def test_register_exception_reads_the_module_namespace_at_each_call(mods, monkeypatch):
    # __module__ and __builtins__ of the handler are what the module holds when the def runs.
    module = mods.exception_handler
    import builtins as builtins_module

    first = handler_of(mods)
    assert (first.__module__, first.__builtins__) == (module.__name__, vars(builtins_module))
    builtins = dict(vars(builtins_module))
    monkeypatch.setattr(module, "__name__", "renamed")
    monkeypatch.setitem(vars(module), "__builtins__", builtins)
    second = handler_of(mods)
    assert (second.__module__, second.__builtins__) == ("renamed", builtins)
    assert second.__builtins__ is builtins and first.__module__ == "quillmarsh.common.exception.exception_handler"
    monkeypatch.undo()
    assert handler_of(mods).__module__ == "quillmarsh.common.exception.exception_handler"


def handler_of(mods):
    import fastapi

    app = fastapi.FastAPI()
    mods.exception_handler.register_exception(app)
    return app.exception_handlers[Exception]


class CodeProperty(Exception):
    def __init__(self, error):
        super().__init__("with property")
        self.error = error

    @property
    def code(self):
        raise self.error


def test_handler_called_directly(mods):
    handler = handler_of(mods)
    response = asyncio.run(handler(request=None, exc=ValueError("direct")))
    assert response.status_code == 500
    assert response.body == b'{"code":500,"msg":"direct","data":null}'

    # Only a missing attribute selects 500; other errors while reading code propagate.
    response = asyncio.run(handler(None, CodeProperty(AttributeError("absent"))))
    assert response.body == b'{"code":500,"msg":"with property","data":null}'
    with pytest.raises(LookupError):
        asyncio.run(handler(None, CodeProperty(LookupError("broken"))))

    unrenderable = ValueError("x")
    unrenderable.code = object()
    with pytest.raises((TypeError, ValueError)):
        asyncio.run(handler(None, unrenderable))


def test_handler_looks_up_hasattr_and_str_when_it_runs(mods, monkeypatch):
    handler = handler_of(mods)
    error = ValueError("text")
    error.code = 7
    monkeypatch.setattr(mods.exception_handler, "hasattr", lambda obj, name: False, raising=False)
    monkeypatch.setattr(mods.exception_handler, "str", lambda obj: "replaced", raising=False)
    response = asyncio.run(handler(None, error))
    assert response.body == b'{"code":500,"msg":"replaced","data":null}'


class TextCode(Exception):
    def __init__(self):
        super().__init__("text code")
        self.code = "E42"


def build_app(mods):
    import fastapi

    errors = mods.errors
    captcha = mods.response_code.CustomErrorCode.CAPTCHA_ERROR
    raisers = {
        "forbidden": lambda: errors.ForbiddenError(),
        "not-found": lambda: errors.NotFoundError(msg="gone"),
        "conflict": lambda: errors.ConflictError(),
        "request-422": lambda: errors.RequestError(code=422),
        "custom": lambda: errors.CustomError(error=captcha),
        "mixin": lambda: errors.BaseExceptionMixin(msg="bare"),
        "value": lambda: ValueError("boom"),
        "no-text": lambda: RuntimeError(),
        "text-code": lambda: TextCode(),
        "unicode": lambda: ValueError("出错了"),
        "http": lambda: errors.HTTPError(code=404, msg="nope"),
        "token": lambda: errors.TokenError(),
    }

    app = fastapi.FastAPI()

    @app.get("/raise/{case}")
    async def raise_case(case: str):
        raise raisers[case]()

    def failing_dependency():
        raise errors.GatewayError()

    @app.get("/dependency", dependencies=[fastapi.Depends(failing_dependency)])
    def dependency():
        return {}

    @app.get("/items/{item_id}")
    def item(item_id: int):
        return {"item_id": item_id}

    mods.exception_handler.register_exception(app)
    return app


@pytest.fixture
def client(mods):
    from fastapi.testclient import TestClient

    with TestClient(build_app(mods), raise_server_exceptions=False) as test_client:
        yield test_client


@pytest.mark.parametrize(
    "path, body",
    [
        ("/raise/forbidden", b'{"code":403,"msg":"","data":null}'),
        ("/raise/not-found", b'{"code":404,"msg":"","data":null}'),
        ("/raise/conflict", b'{"code":409,"msg":"","data":null}'),
        ("/raise/request-422", b'{"code":422,"msg":"","data":null}'),
        ("/raise/mixin", b'{"code":500,"msg":"","data":null}'),
        ("/raise/value", b'{"code":500,"msg":"boom","data":null}'),
        ("/raise/no-text", b'{"code":500,"msg":"","data":null}'),
        ("/raise/text-code", b'{"code":"E42","msg":"text code","data":null}'),
        ("/raise/unicode", '{"code":500,"msg":"出错了","data":null}'.encode()),
        ("/dependency", b'{"code":502,"msg":"","data":null}'),
    ],
)
def test_handler_answers_with_status_500(client, path, body):
    response = client.get(path)
    assert response.status_code == 500
    assert response.headers["content-type"] == "application/json"
    assert response.content == body
    assert list(response.json()) == ["code", "msg", "data"]


def test_handler_answers_custom_error(client, mods, catalogue, monkeypatch):
    import quillmarsh.core.path_conf

    # Without locales the translation fails while the error is built; that KeyError is answered.
    response = client.get("/raise/custom")
    assert (response.status_code, response.content) == (500, b'{"code":500,"msg":"\'zh-CN\'","data":null}')

    monkeypatch.setattr(mods.i18n, "LOCALE_DIR", quillmarsh.core.path_conf.LOCALE_DIR)
    catalogue.load_locales()
    response = client.get("/raise/custom")
    assert (response.status_code, response.content) == (500, b'{"code":40001,"msg":"","data":null}')


@pytest.mark.parametrize(
    "path, status, body, headers",
    [
        ("/raise/http", 404, {"detail": "nope"}, {}),
        ("/raise/token", 401, {"detail": "Not Authenticated"}, {"www-authenticate": "Bearer"}),
    ],
)
def test_framework_answers_http_errors(client, path, status, body, headers):
    response = client.get(path)
    assert (response.status_code, response.json()) == (status, body)
    for name, value in headers.items():
        assert response.headers[name] == value


def test_framework_answers_validation_errors(client):
    response = client.get("/items/not-a-number")
    assert response.status_code == 422
    assert list(response.json()) == ["detail"]
    assert client.get("/items/5").json() == {"item_id": 5}
