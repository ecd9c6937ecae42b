"""Time per call of each function and method body of quillmarsh: native against its Python twin.

    python bench/bench_bodies.py [--rounds 25] [--target-ms 20] [--number N] [--clock cpu|wall]
                                 [-k FILTER ...] [--set NAME=VALUE ...] [--list] [--verify-only] [--strict]

Run it with the interpreter that has quillmarsh installed; the working directory does not matter.

Every public function or method of the package that does work per call or per request gets a row
(or several, one per branch). A row times one statement twice in the same process: once with the
installed native package, once with its Python twin, the same statements written as Python source.
Functions that start a server (cli.run, cli.main, Run.__call__) are not timed, nor are the bodies the
package does not run itself (the dataclass-made __init__ of CustomResponse, the lru_cache hit of
get_settings).

The twins. Each module's twin is its Python source as the C++ module file spells it out, run in a
namespace made with types.ModuleType under the module's own name. Its import statements run for
real, so every imported name is the very object the native module holds (the same `settings`, the
same `errors` module, the same `t`), and its own definitions (functions, classes, module variables)
are the twins. A twin function therefore looks its globals up in a module dict, like a function
defined in a module file; methods use the zero-argument super() of the source. The one thing moved
across is the translation catalogue: the twin `i18n` shares the native one's `locales` dict.

Fairness. Both sides of a row run the same statement text, compiled once per side with a globals
dict that differs only in what its names are bound to (`f`, `E`, `m`, ... is the native or the twin
object). Coroutines are driven without an event loop (`coro.send(None)` until StopIteration), the same
on both sides. Rounds alternate native, Python, native, ...; each side keeps its best round, and the
time of an empty loop of the same length is subtracted. Rounds are timed with the process's CPU time
by default (--clock cpu): the time the process waits while other programs run is not counted. Before any timing, each row runs once on each
side and the outcomes (value or exception, type, message and attributes, anything printed) must be
equal; a twin that differs stops the script.

Targets: native/Python at most 1.0 per row, 1.05 for rows whose time is spent almost entirely in a
library (marked "lib": a few statements whose calls into pydantic-settings, FastAPI, Starlette,
watchfiles or the file system take microseconds each), and a median ratio at most 0.72 over all rows
printed. The closing PASS/FAIL
line is for information: the exit status is 0 unless --strict is given (verification failures always
exit with 2).
"""

import argparse
import contextlib
import gc
import io
import linecache
import math
import os
import re
import statistics
import sys
import time
import timeit
import types
from dataclasses import dataclass, field
from typing import Any, Callable

# The 25 settings without defaults, the same values as the tests use; set before quillmarsh is imported.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from conftest import REQUIRED_SETTINGS  # noqa: E402

# Settings with defaults that steer what the timed code does. The environment of the caller wins over
# both tables, and --set NAME=VALUE over everything. DEMO_MODE here is only the value at import (it
# decides whether the application built by quillmarsh.main is guarded); the demo_site rows switch
# settings.DEMO_MODE themselves and put it back.
STEERING_SETTINGS = {
    "DEMO_MODE": "false",
}

TARGET = 1.0
LIBRARY_TARGET = 1.05
MEDIAN_TARGET = 0.72


# ---------------------------------------------------------------------------------------------------
# The Python twins, one source per module, in the order the package imports them.
# ---------------------------------------------------------------------------------------------------

TWIN_I18N = '''
import glob
import json
import os

from pathlib import Path
from typing import Any

import yaml

from quillmarsh.core.conf import settings
from quillmarsh.core.path_conf import LOCALE_DIR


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

# StandardResponseCode (plain class attributes, no code) is left out: the error twins import the native one.
TWIN_RESPONSE_CODE = '''
import dataclasses

from enum import Enum

from quillmarsh.common.i18n import t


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


@dataclasses.dataclass
class CustomResponse:
    code: int
    msg: str
'''

TWIN_ERRORS = '''
from typing import Any

from fastapi import HTTPException
from starlette.background import BackgroundTask

from quillmarsh.common.response.response_code import CustomErrorCode, StandardResponseCode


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
from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from pydantic import ValidationError
from starlette.exceptions import HTTPException

from quillmarsh.core.conf import settings

from fastapi.responses import JSONResponse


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
from fastapi import Request

from quillmarsh.common.exception import errors
from quillmarsh.core.conf import settings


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

TWIN_DEMO = '''
from typing import Annotated

from fastapi import APIRouter, Depends, Path, Query

router = APIRouter()


@router.get('/{pk}', summary='获取任务结果详情')
async def get_task_result(pk: Annotated[int, Path(description='任务结果 ID')]):
    return 'OK'
'''

TWIN_TASK_ROUTER = '''
import importlib
import os

from fastapi import APIRouter

from quillmarsh.core.conf import settings

DEFAULT_MODULES = ['quillmarsh.app.task.api.demo.demo']


def dynamic_import_routers(module_names=None):
    """动态导入指定模块中的 FastAPI 路由实例"""
    if module_names is None:
        module_names = DEFAULT_MODULES

    routers = []
    for module_name in module_names:
        try:
            module = importlib.import_module(module_name)
            if hasattr(module, 'router'):
                routers.append(module.router)
            else:
                print(f"警告: 模块 {module_name} 缺少 'router' 属性")
        except ImportError as e:
            print(f'警告: 无法导入模块 {module_name}: {e}')

    return routers


def dynamic_import_from_module_path(module_path):
    """从模块路径动态导入路由字典"""
    try:
        if '.' in module_path and not module_path.endswith('.'):
            module_name, attr_name = module_path.rsplit('.', 1)
            module = importlib.import_module(module_name)
            if hasattr(module, attr_name):
                return getattr(module, attr_name)
            else:
                print(f'警告: 模块 {module_name} 中没有属性 {attr_name}')
        else:
            print(f'警告: 无效的模块路径 {module_path}')
    except ImportError as e:
        print(f'警告: 无法导入模块 {module_path}: {e}')
    except Exception as e:
        print(f'警告: 导入模块时发生错误 {module_path}: {e}')

    return None


def create_v1_router(modules=None):
    """创建 v1 版本的任务路由"""
    module_config = os.environ.get('SERVING_MODULES')

    if module_config:
        try:
            routers_dict = dynamic_import_from_module_path(module_config)
            v1 = APIRouter(prefix=f'{settings.FASTAPI_API_V1_PATH}/tasks', tags=['defined_tasks'])
            if routers_dict:
                for path, router in routers_dict.items():
                    v1.include_router(router, prefix=path)
                return v1
        except Exception as e:
            print(f'警告: 解析模块列表时出错 {module_config}: {e}')

    routers = dynamic_import_routers(modules)
    v1 = APIRouter(prefix=f'{settings.FASTAPI_API_V1_PATH}/tasks', tags=['defined_tasks'])
    if len(routers) > 0:
        v1.include_router(routers[0], prefix='/demo')

    return v1


v1 = create_v1_router()
'''

TWIN_TOOLS = '''
from fastapi import APIRouter, Depends, Request
from typing import Any


def build_final_router() -> APIRouter:
    """构建最终路由"""
    from quillmarsh.app.router import router as main_router

    return main_router
'''

TWIN_REGISTRAR = '''
import os

from asyncio import create_task
from contextlib import asynccontextmanager
from typing import AsyncGenerator

from fastapi import Depends, FastAPI
from starlette.middleware.authentication import AuthenticationMiddleware
from starlette.middleware.cors import CORSMiddleware
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp

from quillmarsh.core.conf import settings
from quillmarsh import __version__
from quillmarsh.plugin.tools import build_final_router
from quillmarsh.utils.demo_site import demo_site
from quillmarsh.core.path_conf import STATIC_DIR, UPLOAD_DIR
from quillmarsh.common.exception.exception_handler import register_exception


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


def register_app() -> FastAPI:
    """注册 FastAPI 应用"""

    class MyFastAPI(FastAPI):
        if settings.MIDDLEWARE_CORS:

            def build_middleware_stack(self) -> ASGIApp:
                return CORSMiddleware(
                    super().build_middleware_stack(),
                    allow_origins=settings.CORS_ALLOWED_ORIGINS,
                    allow_credentials=True,
                    allow_methods=['*'],
                    allow_headers=['*'],
                    expose_headers=settings.CORS_EXPOSE_HEADERS,
                )

    app = MyFastAPI(
        title=settings.FASTAPI_TITLE,
        version=__version__,
        description=settings.FASTAPI_DESCRIPTION,
        docs_url=settings.FASTAPI_DOCS_URL,
        redoc_url=settings.FASTAPI_REDOC_URL,
        openapi_url=settings.FASTAPI_OPENAPI_URL,
    )

    from quillmarsh.common.i18n import i18n

    i18n.load_locales()

    register_static_file(app)
    register_router(app)
    register_exception(app)

    return app
'''

TWIN_CONF = '''
from functools import lru_cache
from typing import Any, Literal, Pattern

import os

from pydantic import model_validator
from pydantic_settings import BaseSettings, SettingsConfigDict

from quillmarsh.core.path_conf import BASE_PATH

import logging

logging.basicConfig(level=logging.INFO)
logger = logging.getLogger(__name__)


class Settings(BaseSettings):
    """全局配置"""

    model_config = SettingsConfigDict(
        env_file=[f'{os.getcwd()}/.env', f'{BASE_PATH}/.env', f'{BASE_PATH}/quillmarsh/.env'],
        env_file_encoding='utf-8',
        extra='ignore',
        case_sensitive=True,
        hide_input_in_errors=True,
    )

    ENVIRONMENT: Literal['dev', 'prod']

    FASTAPI_API_V1_PATH: str = '/api/v1'
    FASTAPI_TITLE: str = 'FastAPI'
    FASTAPI_DESCRIPTION: str = 'Kztworks'
    FASTAPI_DOCS_URL: str = '/docs'
    FASTAPI_REDOC_URL: str = '/redoc'
    FASTAPI_OPENAPI_URL: str | None = '/openapi'
    FASTAPI_STATIC_FILES: bool = True

    DATABASE_TYPE: Literal['mysql', 'postgresql']
    DATABASE_HOST: str
    DATABASE_PORT: int
    DATABASE_USER: str
    DATABASE_PASSWORD: str
    DATABASE_ECHO: bool | Literal['debug'] = False
    DATABASE_POOL_ECHO: bool | Literal['debug'] = False
    DATABASE_SCHEMA: str = 'kzt'
    DATABASE_CHARSET: str = 'utf8mb4'

    REDIS_HOST: str
    REDIS_PORT: int
    REDIS_PASSWORD: str
    REDIS_DATABASE: int
    REDIS_TIMEOUT: int = 5

    TOKEN_SECRET_KEY: str
    TOKEN_ALGORITHM: str = 'HS256'
    TOKEN_EXPIRE_SECONDS: int = 86400
    TOKEN_REFRESH_EXPIRE_SECONDS: int = 604800
    TOKEN_REDIS_PREFIX: str = 'kzt:token'
    TOKEN_EXTRA_INFO_REDIS_PREFIX: str = 'kzt:token_extra_info'
    TOKEN_ONLINE_REDIS_PREFIX: str = 'kzt:token_online'
    TOKEN_REFRESH_REDIS_PREFIX: str = 'kzt:refresh_token'
    TOKEN_REQUEST_PATH_EXCLUDE: list[str] = [f'{FASTAPI_API_V1_PATH}/auth/login']
    TOKEN_REQUEST_PATH_EXCLUDE_PATTERN: list[Pattern[str]] = [rf'^{FASTAPI_API_V1_PATH}/monitors/(redis|server)$']

    JWT_USER_REDIS_PREFIX: str = 'kzt:user'

    RBAC_ROLE_MENU_MODE: bool = True
    RBAC_ROLE_MENU_EXCLUDE: list[str] = ['sys:monitor:redis', 'sys:monitor:server']

    COOKIE_REFRESH_TOKEN_KEY: str = 'kzt_refresh_token'
    COOKIE_REFRESH_TOKEN_EXPIRE_SECONDS: int = 604800

    CAPTCHA_LOGIN_REDIS_PREFIX: str = 'kzt:login:captcha'
    CAPTCHA_LOGIN_EXPIRE_SECONDS: int = 300

    DATA_PERMISSION_MODELS: dict[str, str] = {'部门': 'quillmarsh.app.admin.model.Dept'}
    DATA_PERMISSION_COLUMN_EXCLUDE: list[str] = ['id', 'sort', 'del_flag', 'created_time', 'updated_time']

    WS_NO_AUTH_MARKER: str = 'internal'

    CORS_ALLOWED_ORIGINS: list[str] = ['http://127.0.0.1:8000', 'http://localhost:5173']
    CORS_EXPOSE_HEADERS: list[str] = ['X-Request-ID']

    MIDDLEWARE_CORS: bool = True

    REQUEST_LIMITER_REDIS_PREFIX: str = 'kzt:limiter'

    DATETIME_TIMEZONE: str = 'Asia/Shanghai'
    DATETIME_FORMAT: str = '%Y-%m-%d %H:%M:%S'

    UPLOAD_READ_SIZE: int = 1024
    UPLOAD_IMAGE_EXT_INCLUDE: list[str] = ['jpg', 'jpeg', 'png', 'gif', 'webp']
    UPLOAD_IMAGE_SIZE_MAX: int = 5242880
    UPLOAD_VIDEO_EXT_INCLUDE: list[str] = ['mp4', 'mov', 'avi', 'flv']
    UPLOAD_VIDEO_SIZE_MAX: int = 20971520

    DEMO_MODE: bool = False
    DEMO_MODE_EXCLUDE: set[tuple[str, str]] = {
        ('POST', f'{FASTAPI_API_V1_PATH}/auth/login'),
        ('POST', f'{FASTAPI_API_V1_PATH}/auth/logout'),
        ('GET', f'{FASTAPI_API_V1_PATH}/auth/captcha'),
    }

    IP_LOCATION_PARSE: Literal['online', 'offline', 'false'] = 'offline'
    IP_LOCATION_REDIS_PREFIX: str = 'kzt:ip:location'
    IP_LOCATION_EXPIRE_SECONDS: int = 86400

    TRACE_ID_REQUEST_HEADER_KEY: str = 'X-Request-ID'
    TRACE_ID_LOG_LENGTH: int = 32
    TRACE_ID_LOG_DEFAULT_VALUE: str = '-'

    LOG_FORMAT: str = (
        '<green>{time:YYYY-MM-DD HH:mm:ss.SSS}</> | <lvl>{level: <8}</> | <cyan>{correlation_id}</> | <lvl>{message}</>'
    )
    LOG_STD_LEVEL: str = 'INFO'
    LOG_FILE_ACCESS_LEVEL: str = 'INFO'
    LOG_FILE_ERROR_LEVEL: str = 'ERROR'
    LOG_ACCESS_FILENAME: str = 'kzt_access.log'
    LOG_ERROR_FILENAME: str = 'kzt_error.log'

    OPERA_LOG_ENCRYPT_SECRET_KEY: str
    OPERA_LOG_PATH_EXCLUDE: list[str] = [
        '/favicon.ico',
        '/docs',
        '/redoc',
        '/openapi',
        f'{FASTAPI_API_V1_PATH}/auth/login/swagger',
        f'{FASTAPI_API_V1_PATH}/oauth2/github/callback',
        f'{FASTAPI_API_V1_PATH}/oauth2/linux-do/callback',
    ]
    OPERA_LOG_ENCRYPT_TYPE: int = 1
    OPERA_LOG_ENCRYPT_KEY_INCLUDE: list[str] = ['password', 'old_password', 'new_password', 'confirm_password']
    OPERA_LOG_QUEUE_BATCH_CONSUME_SIZE: int = 100
    OPERA_LOG_QUEUE_TIMEOUT: int = 60

    PLUGIN_PIP_CHINA: bool = True
    PLUGIN_PIP_INDEX_URL: str = 'https://mirrors.aliyun.com/pypi/simple/'
    PLUGIN_REDIS_PREFIX: str = 'kzt:plugin'

    I18N_DEFAULT_LANGUAGE: str = 'zh-CN'

    CELERY_BROKER_REDIS_DATABASE: int
    CELERY_RABBITMQ_HOST: str
    CELERY_RABBITMQ_PORT: int
    CELERY_RABBITMQ_USERNAME: str
    CELERY_RABBITMQ_PASSWORD: str
    CELERY_BROKER: Literal['rabbitmq', 'redis'] = 'redis'
    CELERY_REDIS_PREFIX: str = 'kzt:celery'
    CELERY_TASK_MAX_RETRIES: int = 5

    CODE_GENERATOR_DOWNLOAD_ZIP_FILENAME: str = 'kzt_generator'

    OAUTH2_GITHUB_CLIENT_ID: str
    OAUTH2_GITHUB_CLIENT_SECRET: str
    OAUTH2_GOOGLE_CLIENT_ID: str
    OAUTH2_GOOGLE_CLIENT_SECRET: str
    OAUTH2_LINUX_DO_CLIENT_ID: str
    OAUTH2_LINUX_DO_CLIENT_SECRET: str
    OAUTH2_FRONTEND_REDIRECT_URI: str = 'http://localhost:5173/oauth2/callback'

    EMAIL_USERNAME: str
    EMAIL_PASSWORD: str
    EMAIL_HOST: str = 'smtp.qq.com'
    EMAIL_PORT: int = 465
    EMAIL_SSL: bool = True
    EMAIL_CAPTCHA_REDIS_PREFIX: str = 'kzt:email:captcha'
    EMAIL_CAPTCHA_EXPIRE_SECONDS: int = 180

    @model_validator(mode='before')
    @classmethod
    def check_env(cls, values: Any) -> Any:
        """检查环境变量"""
        if values.get('ENVIRONMENT') == 'prod':
            values['FASTAPI_OPENAPI_URL'] = None
            values['FASTAPI_STATIC_FILES'] = False
            values['CELERY_BROKER'] = 'rabbitmq'

        return values


@lru_cache
def get_settings() -> Settings:
    """获取全局配置单例"""
    return Settings()


settings = get_settings()
'''

# cli.run and cli.main start a server and are never timed; they are here so that Run and KztCli are the
# classes of the source.
TWIN_CLI = '''
import asyncio

import cappa

from quillmarsh import __version__
from cappa.output import error_format
from dataclasses import dataclass
from typing import Annotated, Literal
from watchfiles import PythonFilter
from rich.text import Text
from sqlalchemy import text
from rich.panel import Panel
from rich.prompt import IntPrompt
import granian

from quillmarsh.utils.console import console
from quillmarsh.core.conf import settings

import signal
import sys

output_help = '\\n更多信息，尝试 "[cyan]--help[/]"'


class CustomReloadFilter(PythonFilter):
    """自定义重载过滤器"""

    def __init__(self):
        super().__init__(extra_extensions=['.json', '.yaml', '.yml'])


def handle_exit_signal(signum, frame):
    """处理退出信号"""
    print(f'\\n接收到信号 {signum}，正在优雅关闭服务器...')
    raise SystemExit(0)


def run(host: str, port: int, reload: bool, workers: int, modules: str | None = None) -> None:
    raise RuntimeError('the twin of run is never called: it would start a server')


@cappa.command(help='运行 API 服务', default_long=True)
@dataclass
class Run:
    host: Annotated[
        str,
        cappa.Arg(
            default='127.0.0.1',
            help='提供服务的主机 IP 地址，对于本地开发，请使用 `127.0.0.1`。要启用公共访问，例如在局域网中，请使用 `0.0.0.0`',
        ),
    ]
    port: Annotated[int, cappa.Arg(default=8000, help='提供服务的主机端口号')]
    no_reload: Annotated[bool, cappa.Arg(default=False, help='禁用在（代码）文件更改时自动重新加载服务器')]
    workers: Annotated[int, cappa.Arg(default=1, help='使用多个工作进程，必须与 `--no-reload` 同时使用')]
    modules: Annotated[
        str | None, cappa.Arg(short='-m', help='指定要导入的路由模块，如 example.api.router.ROUTERS')
    ] = None

    def __call__(self):
        run(host=self.host, port=self.port, reload=self.no_reload, workers=self.workers, modules=self.modules)


@cappa.command(help='一个高效的 kzt 命令行界面', default_long=True)
@dataclass
class KztCli:
    sql: Annotated[str, cappa.Arg(value_name='PATH', default='', show_default=False, help='在事务中执行 SQL 脚本')]
    subcmd: cappa.Subcommands[Run | None] = None

    async def __call__(self):
        pass
'''

TWIN_SOURCES = [
    ("quillmarsh.common.i18n", TWIN_I18N),
    ("quillmarsh.common.response.response_code", TWIN_RESPONSE_CODE),
    ("quillmarsh.common.exception.errors", TWIN_ERRORS),
    ("quillmarsh.common.exception.exception_handler", TWIN_EXCEPTION_HANDLER),
    ("quillmarsh.utils.demo_site", TWIN_DEMO_SITE),
    ("quillmarsh.app.task.api.demo.demo", TWIN_DEMO),
    ("quillmarsh.app.task.api.router", TWIN_TASK_ROUTER),
    ("quillmarsh.plugin.tools", TWIN_TOOLS),
    ("quillmarsh.core.registrar", TWIN_REGISTRAR),
    ("quillmarsh.core.conf", TWIN_CONF),
    ("quillmarsh.cli", TWIN_CLI),
]


def twin_module(name, source):
    """Runs `source` in a new module namespace named `name` (not put in sys.modules)."""
    module = types.ModuleType(name)
    filename = f"<python twin of {name}>"
    # Tracebacks through a twin show its lines.
    linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
    exec(compile(source, filename, "exec"), module.__dict__)
    return module


# ---------------------------------------------------------------------------------------------------
# Environment, outcomes and helpers shared by the rows.
# ---------------------------------------------------------------------------------------------------


def configure_environment(assignments):
    for name, value in {**REQUIRED_SETTINGS, **STEERING_SETTINGS}.items():
        os.environ.setdefault(name, value)
    for name, value in assignments:
        os.environ[name] = value


def drive(coro):
    """Runs a coroutine that never suspends to its end and returns its value."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise RuntimeError("the coroutine suspended: it cannot be driven without an event loop")


def throw(exc):
    raise exc


ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def shape(obj, depth=4, path=()):
    """A comparable picture of an object: types by name, functions by qualified name, no addresses."""
    if obj is None or isinstance(obj, (bool, int, float, str, bytes)):
        return obj
    if id(obj) in path:
        return ("cycle", type(obj).__qualname__)
    path = (*path, id(obj))
    if isinstance(obj, (list, tuple)):
        return (type(obj).__name__, [shape(x, depth, path) for x in obj])
    if isinstance(obj, (set, frozenset)):
        return (type(obj).__name__, sorted(repr(shape(x, depth, path)) for x in obj))
    if isinstance(obj, dict):
        return ("dict", [(repr(shape(k, depth, path)), shape(v, depth, path)) for k, v in obj.items()])
    if isinstance(obj, type):
        return ("class", obj.__module__, obj.__qualname__, [c.__qualname__ for c in obj.__mro__])
    if isinstance(obj, types.MethodType):
        return ("method", shape(obj.__func__, depth, path), type(obj.__self__).__qualname__)
    if callable(obj) and hasattr(obj, "__qualname__") and hasattr(obj, "__module__"):
        return ("callable", obj.__module__, obj.__qualname__)
    kind = (type(obj).__module__, type(obj).__qualname__)
    if isinstance(obj, BaseException):
        state = {k: v for k, v in vars(obj).items() if not k.startswith("__")}
        return ("exception", kind, shape(type(obj), depth, path), shape(obj.args, depth, path), str(obj),
                shape(state, depth, path), shape(getattr(obj, "code", "<no code>"), depth, path))
    if hasattr(type(obj), "model_dump"):
        return ("model", kind, shape(obj.model_dump(), depth, path))
    if hasattr(type(obj), "_member_map_"):
        return ("enum member", kind, obj.name)
    if isinstance(obj, os.PathLike):
        return ("path", kind, os.fspath(obj))
    if depth <= 0:
        return ("object", kind)
    state = getattr(obj, "__dict__", None)
    if state is not None:
        return ("object", kind, shape(state, depth - 1, path))
    return ("object", kind, ADDRESS.sub("", repr(obj)))


def outcome(probe, globals_):
    """What one call does: its value or its exception, and what it prints."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        try:
            result = ("returned", shape(probe(globals_)))
        except (Exception, SystemExit) as e:
            result = ("raised", shape(e))
    return result, printed.getvalue()


@contextlib.contextmanager
def demo_mode(settings, value):
    saved = settings.DEMO_MODE
    settings.DEMO_MODE = value
    try:
        yield
    finally:
        settings.DEMO_MODE = saved


@contextlib.contextmanager
def quiet():
    with open(os.devnull, "w", encoding="utf-8") as sink, contextlib.redirect_stdout(sink):
        yield


# The message demo_site refuses with.
REFUSAL = "演示环境下禁止执行此操作"

# Timed statements. Every name in them is a global of the timed code, bound per side.
CALL = "f()"
DRIVE = """\
try:
    f({args}).send(None)
except StopIteration:
    pass"""


def drive_stmt(args):
    return DRIVE.format(args=args)


@dataclass
class Row:
    name: str
    stmt: str
    native: dict
    python: dict
    probe: Callable[[dict], Any]
    library: bool = False
    context: Callable[[], Any] = contextlib.nullcontext
    timer_setup: str = "pass"
    # Extra globals both sides share (the request, an argument, FastAPI for a fresh application).
    shared: dict = field(default_factory=dict)

    def __post_init__(self):
        # Same names on both sides, so that the two globals dicts differ only in their values.
        assert list(self.native) == list(self.python), self.name

    def sides(self):
        return ({**self.shared, **self.native}, {**self.shared, **self.python})


# ---------------------------------------------------------------------------------------------------
# The rows.
# ---------------------------------------------------------------------------------------------------


def build_rows():
    import importlib

    from fastapi import FastAPI
    from starlette.background import BackgroundTask
    from starlette.requests import Request

    native = {name: importlib.import_module(name) for name, _ in TWIN_SOURCES}
    # Building the application loads the locale files into the catalogue (register_app does it).
    importlib.import_module("quillmarsh.main")
    twin = {name: twin_module(name, source) for name, source in TWIN_SOURCES}

    def pair(name):
        return native[f"quillmarsh.{name}"], twin[f"quillmarsh.{name}"]

    n_i18n, p_i18n = pair("common.i18n")
    n_codes, p_codes = pair("common.response.response_code")
    n_err, p_err = pair("common.exception.errors")
    n_eh, p_eh = pair("common.exception.exception_handler")
    n_guard, p_guard = pair("utils.demo_site")
    n_demo, p_demo = pair("app.task.api.demo.demo")
    n_tasks, p_tasks = pair("app.task.api.router")
    n_tools, p_tools = pair("plugin.tools")
    n_reg, p_reg = pair("core.registrar")
    n_conf, p_conf = pair("core.conf")
    n_cli, p_cli = pair("cli")

    settings = n_conf.settings
    # Both lookups read the one catalogue.
    p_i18n.i18n.locales = n_i18n.i18n.locales
    if not n_i18n.i18n.locales:
        n_i18n.i18n.load_locales()

    def request(method, path):
        return Request({"type": "http", "method": method, "path": path, "raw_path": path.encode(),
                        "query_string": b"", "headers": [], "root_path": "", "scheme": "http",
                        "server": ("127.0.0.1", 8000), "client": ("127.0.0.1", 50000)})

    v1 = settings.FASTAPI_API_V1_PATH
    refused = request("PUT", f"{v1}/tasks/demo/7")
    get = request("GET", f"{v1}/tasks/demo/7")
    options = request("OPTIONS", f"{v1}/tasks/demo/7")
    excluded = request("POST", f"{v1}/auth/login")

    def fresh_app(register_exception):
        app = FastAPI()
        register_exception(app)
        return app

    n_handler = fresh_app(n_eh.register_exception).exception_handlers[Exception]
    p_handler = fresh_app(p_eh.register_exception).exception_handlers[Exception]

    def fn(native_fn, python_fn):
        return {"f": native_fn}, {"f": python_fn}

    def call(*args, **kwargs):
        return lambda g: g["f"](*args, **kwargs)

    def after(prepare):
        """Calls f on a new application and pictures the application."""
        def probe(g):
            app = FastAPI()
            g["f"](app)
            return prepare(app)
        return probe

    rows = []

    # quillmarsh.common.i18n
    nf, pf = fn(n_i18n.t, p_i18n.t)
    rows += [
        Row("t('response.success')", "f('response.success')", nf, pf, call("response.success")),
        Row("t(key, **kwargs)", "f('error.captcha.error', code=40001, retry=3)", nf, pf,
            call("error.captcha.error", code=40001, retry=3)),
        Row("t(missing key, **kwargs)", "f('task {pk} missing', pk=7)", nf, pf, call("task {pk} missing", pk=7)),
        Row("t('pydantic.x', default)", "f('pydantic.missing', 'fallback')", nf, pf,
            call("pydantic.missing", "fallback")),
        Row("I18n()", CALL, *fn(n_i18n.I18n, p_i18n.I18n), call()),
        Row("I18n.load_locales", "i.load_locales()", {"i": n_i18n.I18n()}, {"i": p_i18n.I18n()},
            lambda g: (g["i"].load_locales(), g["i"].locales), library=True),
    ]

    # quillmarsh.common.response.response_code
    n_member, p_member = n_codes.CustomResponseCode.HTTP_200, p_codes.CustomResponseCode.HTTP_200
    rows += [
        Row("CustomCodeBase.msg", "m.msg", {"m": n_member}, {"m": p_member}, lambda g: g["m"].msg),
        Row("CustomCodeBase.code", "m.code", {"m": n_member}, {"m": p_member}, lambda g: g["m"].code),
    ]

    # quillmarsh.common.exception.errors: each constructor, then a raise caught by its class.
    captcha = n_codes.CustomErrorCode.CAPTCHA_ERROR
    task = BackgroundTask(print, "sent")
    constructors = [
        ("BaseExceptionMixin(msg=, data=, background=)", "BaseExceptionMixin", "E(msg='boom', data=1, background=task)",
         {"msg": "boom", "data": 1, "background": task}),
        ("HTTPError(code=, msg=)", "HTTPError", "E(code=400, msg='bad')", {"code": 400, "msg": "bad"}),
        ("CustomError(error=, data=)", "CustomError", "E(error=captcha, data=2)", {"error": captcha, "data": 2}),
        ("RequestError()", "RequestError", "E()", {}),
        ("ForbiddenError()", "ForbiddenError", "E()", {}),
        ("ForbiddenError(msg=)", "ForbiddenError", f"E(msg={REFUSAL!r})", {"msg": REFUSAL}),
        ("NotFoundError()", "NotFoundError", "E()", {}),
        ("ServerError()", "ServerError", "E()", {}),
        ("GatewayError()", "GatewayError", "E()", {}),
        ("AuthorizationError()", "AuthorizationError", "E()", {}),
        ("TokenError()", "TokenError", "E()", {}),
        ("TokenError(headers=)", "TokenError", "E(headers=h)", {"headers": {"X-Reason": "expired"}}),
        ("ConflictError()", "ConflictError", "E()", {}),
    ]
    for label, cls, stmt, kwargs in constructors:
        rows.append(Row(label, stmt, {"E": getattr(n_err, cls)}, {"E": getattr(p_err, cls)},
                        lambda g, kwargs=kwargs: g["E"](**kwargs),
                        shared={"captcha": captcha, "task": task, "h": {"X-Reason": "expired"}}))
    rows.append(Row("raise/except ForbiddenError",
                    f"try:\n    raise E(msg={REFUSAL!r})\nexcept E:\n    pass",
                    {"E": n_err.ForbiddenError}, {"E": p_err.ForbiddenError},
                    lambda g: throw(g["E"](msg=REFUSAL))))

    # quillmarsh.utils.demo_site, on each branch.
    nf, pf = fn(n_guard.demo_site, p_guard.demo_site)
    guard = [
        ("demo_site: demo mode off", refused, False, drive_stmt("r")),
        ("demo_site: GET", get, True, drive_stmt("r")),
        ("demo_site: OPTIONS", options, True, drive_stmt("r")),
        ("demo_site: excluded pair", excluded, True, drive_stmt("r")),
        ("demo_site: refused PUT", refused, True,
         "try:\n    f(r).send(None)\nexcept ForbiddenError:\n    pass"),
    ]
    for label, req, mode, stmt in guard:
        rows.append(Row(label, stmt, nf, pf, lambda g: drive(g["f"](g["r"])),
                        context=lambda mode=mode: demo_mode(settings, mode),
                        shared={"r": req, "ForbiddenError": n_err.ForbiddenError}))

    # quillmarsh.app.task.api.demo.demo: the endpoint, called the way FastAPI calls it.
    rows.append(Row("demo endpoint get_task_result(pk=)", drive_stmt("pk=7"),
                    *fn(n_demo.get_task_result, p_demo.get_task_result), lambda g: drive(g["f"](pk=7))))

    # quillmarsh.common.exception.exception_handler
    nf, pf = fn(n_handler, p_handler)
    for label, exc in [("handler(request, ForbiddenError)", n_err.ForbiddenError(msg=REFUSAL)),
                       ("handler(request, ValueError)", ValueError("boom"))]:
        rows.append(Row(label, drive_stmt("r, e"), nf, pf, lambda g: drive(g["f"](g["r"], g["e"])),
                        library=True, shared={"r": refused, "e": exc}))
    rows.append(Row("register_exception(app)", "f(app)", *fn(n_eh.register_exception, p_eh.register_exception),
                    after(lambda app: app.exception_handlers), timer_setup="app = FastAPI()",
                    shared={"FastAPI": FastAPI}))

    # quillmarsh.plugin.tools, quillmarsh.app.task.api.router
    rows += [
        Row("build_final_router()", CALL, *fn(n_tools.build_final_router, p_tools.build_final_router), call()),
        Row("dynamic_import_routers()", CALL,
            *fn(n_tasks.dynamic_import_routers, p_tasks.dynamic_import_routers), call()),
        Row("dynamic_import_from_module_path()", "f('quillmarsh.app.task.api.demo.demo.router')",
            *fn(n_tasks.dynamic_import_from_module_path, p_tasks.dynamic_import_from_module_path),
            call("quillmarsh.app.task.api.demo.demo.router")),
        Row("create_v1_router()", CALL, *fn(n_tasks.create_v1_router, p_tasks.create_v1_router), call(),
            library=True),
    ]

    # quillmarsh.core.registrar
    routes = lambda app: app.routes  # noqa: E731
    for label, mode in [("register_router(app)", False), ("register_router(app), demo mode", True)]:
        rows.append(Row(label, "f(app)", *fn(n_reg.register_router, p_reg.register_router), after(routes),
                        library=True, context=lambda mode=mode: demo_mode(settings, mode),
                        timer_setup="app = FastAPI()", shared={"FastAPI": FastAPI}))
    rows += [
        Row("register_static_file(app)", "f(app)", *fn(n_reg.register_static_file, p_reg.register_static_file),
            after(routes), library=True, timer_setup="app = FastAPI()", shared={"FastAPI": FastAPI}),
        Row("register_app()", CALL, *fn(n_reg.register_app, p_reg.register_app), call(), library=True),
        Row("MyFastAPI.build_middleware_stack", "app.build_middleware_stack()",
            {"app": n_reg.register_app()}, {"app": p_reg.register_app()},
            lambda g: g["app"].build_middleware_stack(), library=True),
    ]

    # quillmarsh.core.conf
    rows.append(Row("Settings()", CALL, *fn(n_conf.Settings, p_conf.Settings), call(), library=True))
    for env in ("dev", "prod"):
        values = {"ENVIRONMENT": env, "DATABASE_TYPE": "mysql"}
        rows.append(Row(f"Settings.check_env ({env})", "f(v)",
                        {"f": n_conf.Settings.check_env, "v": dict(values)},
                        {"f": p_conf.Settings.check_env, "v": dict(values)},
                        lambda g, values=values: g["f"](dict(values))))

    # quillmarsh.cli (run, main and Run.__call__ start a server: not timed)
    rows += [
        Row("CustomReloadFilter()", CALL, *fn(n_cli.CustomReloadFilter, p_cli.CustomReloadFilter), call(),
            library=True),
        Row("handle_exit_signal → SystemExit", "try:\n    f(15, None)\nexcept SystemExit:\n    pass",
            *fn(n_cli.handle_exit_signal, p_cli.handle_exit_signal), call(15, None), context=quiet),
        Row("KztCli.__call__", drive_stmt(""), {"f": n_cli.KztCli(sql="")}, {"f": p_cli.KztCli(sql="")},
            lambda g: drive(g["f"]())),
    ]
    return rows


# ---------------------------------------------------------------------------------------------------
# Verification and timing.
# ---------------------------------------------------------------------------------------------------


def verify(rows):
    """Each twin must do what the native does; returns the names of the rows where it does not."""
    failed = []
    for row in rows:
        g_native, g_python = row.sides()
        with row.context():
            expected = outcome(row.probe, g_native)
            got = outcome(row.probe, g_python)
            # The timed statement itself must run through on both sides.
            problems = []
            for side, g in (("native", g_native), ("python", g_python)):
                try:
                    with quiet():
                        timeit.Timer(row.stmt, setup=row.timer_setup, globals=g).timeit(1)
                except Exception as e:
                    problems.append(f"the timed statement raised on the {side} side: {e!r}")
        if expected != got:
            problems.append(f"outcomes differ\n  native: {expected!r}\n  python: {got!r}")
        if problems:
            failed.append(row.name)
            print(f"MISMATCH {row.name}: " + "\n".join(problems), file=sys.stderr)
    return failed


CLOCKS = {"cpu": time.process_time, "wall": time.perf_counter}


def time_row(row, rounds, target, number=None, clock=time.process_time):
    """Best time per call (µs) of the native and the Python side, empty loop subtracted."""
    g_native, g_python = row.sides()
    timers = [timeit.Timer(row.stmt, setup=row.timer_setup, timer=clock, globals=g) for g in (g_native, g_python)]
    empty = timeit.Timer("pass", setup=row.timer_setup, timer=clock, globals=g_native)
    with row.context():
        if number is None:
            number = 1
            while True:
                elapsed = max(t.timeit(number) for t in timers)
                if elapsed >= target / 5 or number >= 10_000_000:
                    break
                number *= 10 if elapsed < target / 50 else 2
            number = max(1, round(number * target / max(elapsed, 1e-9)))
        collect_each_round = number < 1000  # the slow rows build applications: keep their garbage out
        best = [math.inf, math.inf, math.inf]
        for _ in range(rounds):
            for i, timer in enumerate((empty, *timers)):
                if collect_each_round:
                    gc.collect()
                best[i] = min(best[i], timer.timeit(number))
    loop = best[0]
    return [max(b - loop, 1e-12) / number * 1e6 for b in best[1:]], number


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=25, help="rounds per side and row (best kept)")
    parser.add_argument("--target-ms", type=float, default=20.0, help="length of one timed round (ms)")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu",
                        help="cpu: the process's CPU time, which other load on the machine disturbs less; wall: elapsed")
    parser.add_argument("--number", type=int, help="calls per round for every row (default: calibrated)")
    parser.add_argument("-k", "--filter", action="append", default=[],
                        help="only the rows whose name contains this text (case-insensitive; repeatable)")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="a setting in the environment before quillmarsh is imported (repeatable)")
    parser.add_argument("--list", action="store_true", help="list the rows and stop")
    parser.add_argument("--verify-only", action="store_true", help="check the twins and stop")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()
    assignments = [a.partition("=") for a in args.set]
    for name, sep, _ in assignments:
        if not sep or not name:
            parser.error(f"--set expects NAME=VALUE, got {name + sep!r}")

    configure_environment([(name, value) for name, _, value in assignments])
    rows = build_rows()
    if args.filter:
        wanted = [f.lower() for f in args.filter]
        rows = [r for r in rows if any(w in r.name.lower() for w in wanted)]
    if args.list:
        for row in rows:
            print(f"{row.name}{'  [lib]' if row.library else ''}")
        return 0
    if not rows:
        print("no row matches the filter", file=sys.stderr)
        return 2

    failed = verify(rows)
    if failed:
        print(f"{len(failed)} twin(s) differ from the native code: {', '.join(failed)}", file=sys.stderr)
        return 2
    print(f"verified: {len(rows)} rows, each twin gives the native outcome")
    if args.verify_only:
        return 0

    # Everything built so far is permanent: the collections between slow rounds only walk new objects.
    gc.collect()
    gc.freeze()

    name_width = max(len(r.name) for r in rows)
    print(f"CPython {sys.version.split()[0]}, quillmarsh {sys.modules['quillmarsh'].__version__}: "
          f"best of {args.rounds} alternating rounds per side, ~{args.target_ms:g} ms per round ({args.clock} time), "
          f"empty loop subtracted; settings.DEMO_MODE={sys.modules['quillmarsh.core.conf'].settings.DEMO_MODE}")
    print(f"{'row':{name_width}} {'native µs':>10} {'python µs':>10} {'ratio':>6}  {'calls':>9}")
    ratios, misses = [], []
    for row in rows:
        (native_us, python_us), number = time_row(row, args.rounds, args.target_ms / 1000, args.number, CLOCKS[args.clock])
        ratio = native_us / python_us
        ratios.append(ratio)
        target = LIBRARY_TARGET if row.library else TARGET
        over = ratio > target
        if over:
            misses.append(row.name)
        marks = ("lib " if row.library else "    ") + ("> target" if over else "")
        print(f"{row.name:{name_width}} {native_us:10.3f} {python_us:10.3f} {ratio:6.2f}  {number:9,}  {marks}",
              flush=True)

    median = statistics.median(ratios)
    print(f"median ratio native/python: {median:.2f} over {len(ratios)} rows"
          f" (targets: each ≤{TARGET:.2f}, lib rows ≤{LIBRARY_TARGET:.2f}, median ≤{MEDIAN_TARGET:.2f})")
    passed = not misses and median <= MEDIAN_TARGET
    detail = []
    if misses:
        detail.append(f"{len(misses)} row(s) over target")
    if median > MEDIAN_TARGET:
        detail.append(f"median {median:.2f} > {MEDIAN_TARGET:.2f}")
    print("PASS" if passed else f"FAIL: {'; '.join(detail)}")
    return 1 if args.strict and not passed else 0


if __name__ == "__main__":
    sys.exit(main())
