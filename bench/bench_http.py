"""HTTP throughput of the demo route: quillmarsh.main:app against a pure-Python reference.

Serves, one after the other, on 127.0.0.1 with the same granian settings (one worker):
  (a) quillmarsh.main:app
  (b) the same application written as plain Python functions (route, guard, catch-all handler,
      application factory) on the same FastAPI version, generated into a temporary directory
  (c) a bare ASGI application answering "OK"
and drives each with the same bounded load over a few keep-alive connections, once with
DEMO_MODE off and once with it on. Prints requests/s and the ratios a/b and a/c.

With --refused it also measures PUT requests refused by the demo-mode guard (demo mode only),
which pass through the guard and the catch-all error handler (a and b only).

Run with the interpreter that has quillmarsh installed:
    python bench/bench_http.py [--requests 20000] [--connections 4] [--refused]
"""

import argparse
import contextlib
import multiprocessing
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

# The settings every process needs (values are placeholders, nothing connects to them).
REQUIRED_ENV = {
    "ENVIRONMENT": "dev",
    "DATABASE_TYPE": "postgresql",
    "DATABASE_HOST": "127.0.0.1",
    "DATABASE_PORT": "5432",
    "DATABASE_USER": "bench",
    "DATABASE_PASSWORD": "bench",
    "REDIS_HOST": "127.0.0.1",
    "REDIS_PORT": "6379",
    "REDIS_PASSWORD": "bench",
    "REDIS_DATABASE": "0",
    "TOKEN_SECRET_KEY": "bench",
    "OPERA_LOG_ENCRYPT_SECRET_KEY": "bench",
    "CELERY_BROKER_REDIS_DATABASE": "1",
    "CELERY_RABBITMQ_HOST": "127.0.0.1",
    "CELERY_RABBITMQ_PORT": "5672",
    "CELERY_RABBITMQ_USERNAME": "bench",
    "CELERY_RABBITMQ_PASSWORD": "bench",
    "OAUTH2_GITHUB_CLIENT_ID": "bench",
    "OAUTH2_GITHUB_CLIENT_SECRET": "bench",
    "OAUTH2_GOOGLE_CLIENT_ID": "bench",
    "OAUTH2_GOOGLE_CLIENT_SECRET": "bench",
    "OAUTH2_LINUX_DO_CLIENT_ID": "bench",
    "OAUTH2_LINUX_DO_CLIENT_SECRET": "bench",
    "EMAIL_USERNAME": "bench",
    "EMAIL_PASSWORD": "bench",
}

# (b): the application assembled the same way, every function in Python. It shares the settings
# object with (a), so only the functions differ. It also serves a route that accepts PUT, for the
# refused-request measurement, as (a) does through SERVING_MODULES.
REFERENCE_APP = '''
import os

from fastapi import APIRouter, Depends, FastAPI, Path, Request
from fastapi.responses import JSONResponse
from starlette.middleware.cors import CORSMiddleware
from starlette.staticfiles import StaticFiles
from typing import Annotated

from quillmarsh.core.conf import settings
from quillmarsh.core.path_conf import STATIC_DIR, UPLOAD_DIR


class ForbiddenError(Exception):
    code = 403

    def __init__(self, *, msg="Forbidden", data=None, background=None):
        self.msg = msg
        self.data = data
        self.background = background


async def demo_site(request: Request) -> None:
    method = request.method
    path = request.url.path
    if settings.DEMO_MODE:
        if method != "GET" and method != "OPTIONS" and (method, path) not in settings.DEMO_MODE_EXCLUDE:
            raise ForbiddenError(msg="演示环境下禁止执行此操作")


demo = APIRouter()


@demo.get("/{pk}", summary="获取任务结果详情")
async def get_task_result(pk: Annotated[int, Path(description="任务结果 ID")]):
    return "OK"


guarded = APIRouter()


@guarded.put("/x")
async def anything():
    return "done"


v1 = APIRouter(prefix=f"{settings.FASTAPI_API_V1_PATH}/tasks", tags=["defined_tasks"])
v1.include_router(demo, prefix="/demo")
v1.include_router(guarded, prefix="/g")
router = APIRouter()
router.include_router(v1)


def register_app():
    class MyFastAPI(FastAPI):
        if settings.MIDDLEWARE_CORS:
            def build_middleware_stack(self):
                return CORSMiddleware(
                    super().build_middleware_stack(),
                    allow_origins=settings.CORS_ALLOWED_ORIGINS,
                    allow_credentials=True,
                    allow_methods=["*"],
                    allow_headers=["*"],
                    expose_headers=settings.CORS_EXPOSE_HEADERS,
                )

    app = MyFastAPI(
        title=settings.FASTAPI_TITLE,
        version="1.8.1",
        description=settings.FASTAPI_DESCRIPTION,
        docs_url=settings.FASTAPI_DOCS_URL,
        redoc_url=settings.FASTAPI_REDOC_URL,
        openapi_url=settings.FASTAPI_OPENAPI_URL,
    )
    os.makedirs(UPLOAD_DIR, exist_ok=True)
    app.mount("/static/upload", StaticFiles(directory=UPLOAD_DIR), name="upload")
    if settings.FASTAPI_STATIC_FILES:
        app.mount("/static", StaticFiles(directory=STATIC_DIR), name="static")
    app.include_router(router, dependencies=[Depends(demo_site)] if settings.DEMO_MODE else None)

    @app.exception_handler(Exception)
    async def all_unknown_exception_handler(request: Request, exc: Exception):
        return JSONResponse(
            status_code=500,
            content={"code": getattr(exc, "code", 500), "msg": str(exc), "data": None},
        )

    return app


app = register_app()
'''

# (a) serves the same PUT route through SERVING_MODULES, next to the package's own demo router.
SERVING_MODULE = '''
from fastapi import APIRouter

from quillmarsh.app.task.api.demo.demo import router as demo

guarded = APIRouter()


@guarded.put("/x")
async def anything():
    return "done"


ROUTERS = {"/demo": demo, "/g": guarded}
'''

# (c): the least an ASGI application can do.
BARE_APP = '''
async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    await send({
        "type": "http.response.start",
        "status": 200,
        "headers": [(b"content-type", b"application/json"), (b"content-length", b"4")],
    })
    await send({"type": "http.response.body", "body": b'"OK"'})
'''

DEMO_PATH = "/api/v1/tasks/demo/7"
REFUSED_PATH = "/api/v1/tasks/g/x"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def granian(target, env, cwd, python):
    port = free_port()
    command = [
        python, "-m", "granian", "--interface", "asgi", "--host", "127.0.0.1", "--port", str(port),
        "--workers", "1", "--log-level", "warning", target,
    ]
    log = open(Path(cwd) / "server.log", "ab")
    process = subprocess.Popen(
        command, env=env, cwd=cwd, stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True
    )
    try:
        deadline = time.monotonic() + 60
        while True:
            if process.poll() is not None:
                raise RuntimeError(f"{target} exited early; see {log.name}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{target} did not start within 60 s")
                time.sleep(0.1)
        yield port
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=10)
        log.close()


def read_response(sock, buffer):
    """Reads one HTTP/1.1 response with a Content-Length; returns (status, rest of buffer)."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    status = int(head[9:12])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        rest += chunk
    return status, rest[length:]


def client(port, raw_request, count, expected_status, start, results):
    """One keep-alive connection sending `count` requests one after the other."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    failures, buffer = 0, b""
    start.wait()
    began = time.perf_counter()
    try:
        for _ in range(count):
            sock.sendall(raw_request)
            status, buffer = read_response(sock, buffer)
            failures += status != expected_status
    finally:
        sock.close()
    results.put((time.perf_counter() - began, failures))


def load(port, method, path, total, connections, expected_status):
    """Sends `total` requests over `connections` client processes; returns requests per second."""
    raw = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n".encode()
    start, results = multiprocessing.Event(), multiprocessing.Queue()
    share = total // connections
    processes = [
        multiprocessing.Process(target=client, args=(port, raw, share, expected_status, start, results))
        for _ in range(connections)
    ]
    for p in processes:
        p.start()
    start.set()
    outcomes = [results.get(timeout=600) for _ in processes]
    for p in processes:
        p.join(timeout=30)
    failures = sum(f for _, f in outcomes)
    if failures:
        raise RuntimeError(f"{failures} unexpected answers from {method} {path}")
    return share * connections / max(elapsed for elapsed, _ in outcomes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=20_000, help="requests per measurement")
    parser.add_argument("--connections", type=int, default=4, help="concurrent keep-alive connections")
    parser.add_argument("--warmup", type=int, default=2_000, help="requests before each measurement")
    parser.add_argument("--refused", action="store_true", help="also measure requests refused in demo mode")
    parser.add_argument("--python", default=sys.executable, help="interpreter that runs the servers")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="qm-bench-") as tmp:
        (Path(tmp) / "bench_reference_app.py").write_text(REFERENCE_APP, encoding="utf-8")
        (Path(tmp) / "bench_bare_app.py").write_text(BARE_APP, encoding="utf-8")
        (Path(tmp) / "bench_serving.py").write_text(SERVING_MODULE, encoding="utf-8")
        base = {k: v for k, v in os.environ.items() if k not in ("SERVING_MODULES", "DEMO_MODE")}
        base.update(REQUIRED_ENV, STATIC_DIR=str(Path(tmp) / "static"), PYTHONPATH=tmp)
        targets = {
            "a": "quillmarsh.main:app",
            "b": "bench_reference_app:app",
            "c": "bench_bare_app:app",
        }
        print(f"granian, 1 worker; {args.requests} requests over {args.connections} connections per figure")
        print(f"{'case':<34}{'a native':>12}{'b python':>12}{'c bare':>12}{'a/b':>8}{'a/c':>8}")
        cases = [("GET demo route, DEMO_MODE off", "false", "GET", DEMO_PATH, 200, "abc")]
        cases.append(("GET demo route, DEMO_MODE on", "true", "GET", DEMO_PATH, 200, "abc"))
        if args.refused:
            cases.append(("PUT refused, DEMO_MODE on", "true", "PUT", REFUSED_PATH, 500, "ab"))
        for label, demo_mode, method, path, status, apps in cases:
            env = dict(base, DEMO_MODE=demo_mode)
            if method != "GET":
                env["SERVING_MODULES"] = "bench_serving.ROUTERS"
            figures = {}
            for key in apps:
                with granian(targets[key], env, tmp, args.python) as port:
                    load(port, method, path, args.warmup, args.connections, status)
                    figures[key] = load(port, method, path, args.requests, args.connections, status)
            row = f"{label:<34}" + "".join(f"{figures[k]:>12,.0f}" if k in figures else f"{'-':>12}" for k in "abc")
            row += f"{figures['a'] / figures['b']:>8.2f}"
            row += f"{figures['a'] / figures['c']:>8.2f}" if "c" in figures else f"{'-':>8}"
            print(row, flush=True)


if __name__ == "__main__":
    main()
