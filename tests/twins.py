"""Python twins of the package's modules, for tests that compare the native code with the same statements in Python.

A twin module starts as a copy of the native module's namespace: the same imported objects, the same
`__builtins__`, the same `__name__`. The module's own statements (its functions, classes and module variables,
written out below as Python source; the import statements are left out, since their names are in the copy
already) then run in that namespace, and every name bound to a package object that has a twin is rebound to the
twin: the twin demo_site reads `errors.ForbiddenError` from the twin errors module, the twin response codes call
the twin `t`, and so on. A twin function therefore reads its globals from a module dict laid out like the native
module's, so a change made to a native module (a rebound or deleted name, a new `__builtins__`, a key in its dict)
can be made the same way to its twin.

What stays shared: everything the package imports from elsewhere (the settings object, fastapi, starlette, the
enum module's Enum, builtins) and StandardResponseCode (plain integers, read when the error classes are defined).
The translation catalogue is copied: each side has its own.
"""

# The builtins a test may replace in the builtins module (cache_soak.py does): the comparisons here keep using
# the interpreter's own, bound as module globals, which are found before builtins.
from builtins import Exception, dict, isinstance, str  # noqa: A004

import copy
import enum
import importlib
import json
import linecache
import os
import re
import types

# Each module's statements, in the order of the native module file; imports are in the copied namespace.
TWIN_I18N = '''
class I18n:
    """国际化管理器"""

    def __init__(self):
        self.locales = {}
        self.current_language = settings.I18N_DEFAULT_LANGUAGE

    def load_locales(self):
        """加载语言文本"""
        patterns = [
            os.path.join(LOCALE_DIR, '*.json'),
            os.path.join(LOCALE_DIR, '*.yaml'),
            os.path.join(LOCALE_DIR, '*.yml'),
        ]

        lang_files = []

        for pattern in patterns:
            lang_files.extend(glob.glob(pattern))

        for lang_file in lang_files:
            with open(lang_file, 'r', encoding='utf-8') as f:
                lang = Path(lang_file).stem
                file_type = Path(lang_file).suffix[1:]
                if file_type == 'json':
                    self.locales[lang] = json.loads(f.read())
                elif file_type == 'yaml' or file_type == 'yml':
                    self.locales[lang] = yaml.full_load(f.read())

    def t(self, key: str, default: Any | None = None, **kwargs) -> str:
        """翻译函数"""
        keys = key.split('.')

        try:
            translation = self.locales[self.current_language]
        except KeyError:
            keys = 'error.language_not_found'.split('.')
            translation = self.locales[settings.I18N_DEFAULT_LANGUAGE]

        for k in keys:
            if isinstance(translation, dict) and k in translation:
                translation = translation[k]
            else:
                translation = None if keys[0] == 'pydantic' else key
                break

        if translation and kwargs:
            translation = translation.format(**kwargs)

        return translation or default


i18n = I18n()

t = i18n.t
'''

TWIN_RESPONSE_CODE = '''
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

    HTTP_200 = (200, 'response.success')
    HTTP_400 = (400, 'response.error')
    HTTP_500 = (500, '服务器内部错误')


class CustomErrorCode(CustomCodeBase):
    """自定义错误状态码"""

    CAPTCHA_ERROR = (40001, 'error.captcha.error')
'''

TWIN_ERRORS = '''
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

    def __init__(
        self,
        *,
        code: int = StandardResponseCode.HTTP_400,
        msg: str = 'Bad Request',
        data: Any = None,
        background: BackgroundTask | None = None,
    ):
        self.code = code
        super().__init__(msg=msg, data=data, background=background)


class ForbiddenError(BaseExceptionMixin):
    """禁止访问异常"""

    code = StandardResponseCode.HTTP_403

    def __init__(self, *, msg: str = 'Forbidden', data: Any = None, background: BackgroundTask | None = None):
        super().__init__(msg=msg, data=data, background=background)


class NotFoundError(BaseExceptionMixin):
    """资源不存在异常"""

    code = StandardResponseCode.HTTP_404

    def __init__(self, *, msg: str = 'Not Found', data: Any = None, background: BackgroundTask | None = None):
        super().__init__(msg=msg, data=data, background=background)


class ServerError(BaseExceptionMixin):
    """服务器异常"""

    code = StandardResponseCode.HTTP_500

    def __init__(
        self, *, msg: str = 'Internal Server Error', data: Any = None, background: BackgroundTask | None = None
    ):
        super().__init__(msg=msg, data=data, background=background)


class GatewayError(BaseExceptionMixin):
    """网关异常"""

    code = StandardResponseCode.HTTP_502

    def __init__(self, *, msg: str = 'Bad Gateway', data: Any = None, background: BackgroundTask | None = None):
        super().__init__(msg=msg, data=data, background=background)


class AuthorizationError(BaseExceptionMixin):
    """授权异常"""

    code = StandardResponseCode.HTTP_403

    def __init__(
        self, *, msg: str = 'Permission Denied', data: Any = None, background: BackgroundTask | None = None
    ):
        super().__init__(msg=msg, data=data, background=background)


class TokenError(HTTPError):
    """Token 异常"""

    code = StandardResponseCode.HTTP_401

    def __init__(self, *, msg: str = 'Not Authenticated', headers: dict[str, Any] | None = None):
        super().__init__(code=self.code, msg=msg, headers=headers or {'WWW-Authenticate': 'Bearer'})


class ConflictError(BaseExceptionMixin):
    """资源冲突异常"""

    code = StandardResponseCode.HTTP_409

    def __init__(self, *, msg: str = 'Conflict', data: Any = None, background: BackgroundTask | None = None):
        super().__init__(msg=msg, data=data, background=background)
'''

TWIN_EXCEPTION_HANDLER = '''
def register_exception(app: FastAPI):
    @app.exception_handler(Exception)
    async def all_unknown_exception_handler(request: Request, exc: Exception):
        """
        全局未知异常处理

        :param request: FastAPI 请求对象
        :param exc: 未知异常
        :return:
        """
        return JSONResponse(
            status_code=500,
            content={
                'code': exc.code if hasattr(exc, 'code') else 500,
                'msg': str(exc),
                'data': None,
            },
        )
'''

TWIN_DEMO_SITE = '''
async def demo_site(request: Request) -> None:
    """演示站点"""
    method = request.method
    path = request.url.path
    if (
        settings.DEMO_MODE
        and method != 'GET'
        and method != 'OPTIONS'
        and (method, path) not in settings.DEMO_MODE_EXCLUDE
    ):
        raise errors.ForbiddenError(msg='演示环境下禁止执行此操作')
'''

TWIN_TOOLS = '''
def build_final_router() -> APIRouter:
    """构建最终路由"""
    from quillmarsh.app.router import router as main_router

    return main_router
'''

TWIN_REGISTRAR = '''
def register_router(app: FastAPI) -> None:
    """注册路由"""
    dependencies = [Depends(demo_site)] if settings.DEMO_MODE else None

    router = build_final_router()
    app.include_router(router, dependencies=dependencies)


def register_static_file(app: FastAPI) -> None:
    """注册静态资源服务"""
    if not os.path.exists(UPLOAD_DIR):
        os.makedirs(UPLOAD_DIR, exist_ok=True)
    app.mount('/static/upload', StaticFiles(directory=UPLOAD_DIR), name='upload')

    if settings.FASTAPI_STATIC_FILES:
        app.mount('/static', StaticFiles(directory=STATIC_DIR), name='static')
'''

# Short name, dotted name, statements: in the order the package imports them.
TWIN_SOURCES = [
    ("i18n", "quillmarsh.common.i18n", TWIN_I18N),
    ("response_code", "quillmarsh.common.response.response_code", TWIN_RESPONSE_CODE),
    ("errors", "quillmarsh.common.exception.errors", TWIN_ERRORS),
    ("exception_handler", "quillmarsh.common.exception.exception_handler", TWIN_EXCEPTION_HANDLER),
    ("demo_site", "quillmarsh.utils.demo_site", TWIN_DEMO_SITE),
    ("tools", "quillmarsh.plugin.tools", TWIN_TOOLS),
    ("registrar", "quillmarsh.core.registrar", TWIN_REGISTRAR),
]


class Side:
    """One side of a comparison: the package's modules by short name (`side.errors`, `side.i18n`, ...)."""

    def __init__(self, label, modules):
        self.label = label
        self.modules = modules
        self.twin = False  # whether the modules are Python twins
        for short, module in modules.items():
            setattr(self, short, module)
        # Objects made for this side by a test, by id, with the name that stands for them in comparisons
        # (kept alive here so that no other object takes their id).
        self.named = {}
        self.kept = []

    def name(self, obj, label):
        """Registers `obj` under `label` (the same label on both sides): describe() shows it as that label."""
        self.named[id(obj)] = label
        self.kept.append(obj)
        return obj

    def __repr__(self):
        return f"<side {self.label}>"


def native_side():
    """The installed package's modules (importing them needs the settings in the environment)."""
    modules = {short: importlib.import_module(dotted) for short, dotted, _ in TWIN_SOURCES}
    return Side("native", modules)


def twin_side(native, label="python"):
    """Twins of the native side's modules; the catalogue is a copy of the native one as it is now."""
    twins = {}
    paired = {}  # id(native object) -> (native object, twin)
    for short, dotted, source in TWIN_SOURCES:
        original = native.modules[short]
        module = types.ModuleType(dotted)
        module.__dict__.update(original.__dict__)
        filename = f"<twin of {dotted}>"
        # Tracebacks through a twin show its lines.
        linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
        before = dict(module.__dict__)
        exec(compile(source, filename, "exec"), module.__dict__)
        for name, value in module.__dict__.items():
            if before.get(name, _MISSING) is not value and name in original.__dict__:
                paired[id(original.__dict__[name])] = (original.__dict__[name], value)
        paired[id(original)] = (original, module)
        twins[short] = module
    # Names bound to a native package object (a module, a class, a function, the catalogue, `t`) now name the twin.
    for module in twins.values():
        for name, value in list(module.__dict__.items()):
            pair = paired.get(id(value))
            if pair is not None and pair[0] is value:
                module.__dict__[name] = pair[1]
    twins["i18n"].i18n.locales = copy.deepcopy(native.i18n.i18n.locales)
    twins["i18n"].i18n.current_language = native.i18n.i18n.current_language
    side = Side(label, twins)
    side.twin = True
    return side


_MISSING = object()


def both_sides():
    """The native side (with its catalogue loaded) and its twin side."""
    native = native_side()
    if not native.i18n.i18n.locales:
        native.i18n.i18n.load_locales()
    return native, twin_side(native)


# -- comparing outcomes ----------------------------------------------------------------------------------------

ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")
# Attributes of the package's exceptions (and of HTTPException) that a comparison looks at.
EXCEPTION_FIELDS = ("msg", "data", "background", "code", "status_code", "detail", "headers")


def traceback_entries(exc):
    """The traceback of `exc` below the frame that caught it: per entry the function's name and what a tracer set
    on its frame (f_trace, f_trace_lines, names planted in f_locals)."""
    entries = []
    tb = exc.__traceback__
    tb = tb.tb_next if tb is not None else None  # the first entry is the frame that ran the call
    while tb is not None:
        frame = tb.tb_frame
        planted = sorted(k for k in frame.f_locals if isinstance(k, str) and k.startswith("qm_planted"))
        entries.append((frame.f_code.co_name, frame.f_trace is None, frame.f_trace_lines, planted))
        tb = tb.tb_next
    return entries


def describe(obj, side, depth=0):
    """A comparable picture of `obj` as seen from `side`: a native object and its twin give the same picture."""
    label = side.named.get(id(obj))
    if label is not None:
        return ("named", label)
    if obj is None or type(obj) in (bool, int, float, str, bytes):
        return obj
    if depth > 6:
        return ("deep", type(obj).__qualname__)
    if isinstance(obj, enum.Enum):
        return ("member", type(obj).__qualname__, obj._name_)
    for base in (int, float, str, bytes):
        if isinstance(obj, base):
            return ("subclass", type(obj).__qualname__, base.__repr__(obj))
    if type(obj) in (list, tuple):
        return (type(obj).__name__, [describe(x, side, depth + 1) for x in obj])
    if type(obj) in (set, frozenset):
        return (type(obj).__name__, sorted(repr(describe(x, side, depth + 1)) for x in obj))
    if type(obj) is dict:
        return ("dict", [(describe(k, side, depth + 1), describe(v, side, depth + 1)) for k, v in obj.items()])
    if isinstance(obj, type):
        return ("class", obj.__module__, obj.__qualname__)
    if isinstance(obj, types.ModuleType):
        return ("module", obj.__name__)
    if isinstance(obj, types.MethodType):
        return ("method", describe(obj.__func__, side, depth + 1), describe(obj.__self__, side, depth + 1))
    if isinstance(obj, BaseException):
        fields = []
        for name in EXCEPTION_FIELDS:
            try:
                value = obj.__dict__[name] if name in getattr(obj, "__dict__", {}) else getattr(type(obj), name)
            except AttributeError:
                continue
            fields.append((name, describe(value, side, depth + 1)))
        try:
            text = str(obj)
        except Exception as e:  # noqa: BLE001 - a str() that fails is part of the picture
            text = ("str() raised", type(e).__name__)
        return ("exception", type(obj).__module__, type(obj).__qualname__, describe(obj.args, side, depth + 1),
                text, fields, traceback_entries(obj),
                describe(obj.__cause__, side, depth + 1), describe(obj.__context__, side, depth + 1)
                if depth < 2 else None)
    if type(obj).__module__.startswith("quillmarsh") and isinstance(getattr(obj, "__dict__", None), dict):
        # An instance of a package class (the catalogue): its attributes.
        return ("instance", type(obj).__qualname__, describe(vars(obj), side, depth + 1))
    qualname = getattr(obj, "__qualname__", None)
    if callable(obj) and isinstance(qualname, str):
        return ("callable", getattr(obj, "__module__", None), qualname)
    kind = (type(obj).__module__, type(obj).__qualname__)
    if kind == ("starlette.responses", "JSONResponse") or kind == ("fastapi.responses", "JSONResponse"):
        return ("response", obj.status_code, json.loads(obj.body), obj.media_type)
    if kind[1] == "StaticFiles":
        return ("static files", os.fspath(obj.directory) if obj.directory is not None else None)
    if kind[1] in ("Depends",) or type(obj).__name__ == "Depends":
        return ("depends", describe(getattr(obj, "dependency", None), side, depth + 1))
    if kind[1] == "CollidingKey":
        # Each side gets its own colliding key: compared by what it stands for.
        return ("colliding key", obj.name, obj.action)
    # Anything else is shared by both sides (the router, a request, the settings): compared by identity.
    return ("object", kind, id(obj))


def outcome(call, side):
    """What `call(side)` does: ("returned", picture) or ("raised", picture)."""
    try:
        return ("returned", describe(call(side), side))
    except Exception as e:  # noqa: BLE001 - every exception is part of the outcome
        return ("raised", describe(e, side))


def drive(coro):
    """Runs a coroutine that never suspends to its end and returns its value."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise RuntimeError("the coroutine suspended: it cannot be driven without an event loop")


class FakeApp:
    """What the registrar and the exception handler ask of an application, recorded instead of done."""

    def __init__(self):
        self.calls = []
        self.exception_handlers = {}

    def include_router(self, router, **kwargs):
        self.calls.append(("include_router", router, kwargs))

    def mount(self, path, app=None, name=None):
        self.calls.append(("mount", path, app, name))

    def exception_handler(self, exc_class_or_status_code):
        def decorator(func):
            self.exception_handlers[exc_class_or_status_code] = func
            self.calls.append(("exception_handler", exc_class_or_status_code, func))
            return func

        return decorator
