"""The application served by real ASGI servers (uvicorn and granian) over HTTP on 127.0.0.1."""

import contextlib
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import free_port
from test_app import ORIGIN, make_env, router_dir  # noqa: F401  (router_dir is a fixture)

START_TIMEOUT = 60
SERVERS = ["uvicorn", "granian"]


def server_command(server, port, workers=1):
    if server == "uvicorn":
        return [sys.executable, "-m", "uvicorn", "quillmarsh.main:app", "--host", "127.0.0.1", "--port", str(port)]
    return [
        sys.executable, "-m", "granian", "--interface", "asgi", "--host", "127.0.0.1", "--port", str(port),
        "--workers", str(workers), "quillmarsh.main:app",
    ]


def request(port, method, path, headers=None, body=None, timeout=10):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


class Server:
    def __init__(self, server, env, cwd, port, stdout, stderr):
        self.server, self.env, self.cwd, self.port = server, env, cwd, port
        self.stdout_path, self.stderr_path = stdout, stderr
        self.process = None

    def start(self, workers=1):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                server_command(self.server, self.port, workers),
                env=self.env,
                cwd=self.cwd,
                stdout=out,
                stderr=err,
                stdin=subprocess.DEVNULL,
                start_new_session=True,  # its own process group: stopping it stops its workers too
            )
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"{self.server} exited early:\n{self.logs()}")
            try:
                request(self.port, "GET", "/openapi", timeout=2)
                return self
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise AssertionError(f"{self.server} did not answer within {START_TIMEOUT}s:\n{self.logs()}")

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)

    def stdout(self):
        return self.stdout_path.read_text(encoding="utf-8", errors="replace")

    def logs(self):
        return self.stdout() + self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def get(self, method, path, headers=None, body=None):
        return request(self.port, method, path, headers, body)


@contextlib.contextmanager
def serving(server, tmp_path, router_dir, workers=1, **settings):
    static = tmp_path / "static"
    (static / "upload").mkdir(parents=True, exist_ok=True)
    (static / "site.txt").write_text("site", encoding="utf-8")
    (static / "upload" / "u.txt").write_text("upload", encoding="utf-8")
    env = make_env(static, router_dir)
    env.update(settings)
    instance = Server(server, env, tmp_path, free_port(), tmp_path / "stdout.log", tmp_path / "stderr.log")
    instance.start(workers)
    try:
        yield instance
    finally:
        instance.stop()


@pytest.mark.parametrize("server", SERVERS)
def test_default_application(server, tmp_path, router_dir):
    # A SERVING_MODULES value naming a missing attribute warns in the worker and keeps the demo route.
    with serving(server, tmp_path, router_dir, SERVING_MODULES="svc_routes.MISSING") as s:
        status, headers, body = s.get("GET", "/api/v1/tasks/demo/7")
        assert (status, json.loads(body)) == (200, "OK")
        assert headers["content-type"] == "application/json"
        assert s.get("GET", "/api/v1/tasks/demo/abc")[0] == 422
        assert s.get("POST", "/api/v1/tasks/demo/7")[0] == 405

        status, _, body = s.get("GET", "/openapi")
        assert status == 200 and "/api/v1/tasks/demo/{pk}" in json.loads(body)["paths"]
        assert s.get("GET", "/docs")[0] == 200 and s.get("GET", "/redoc")[0] == 200

        assert s.get("GET", "/static/site.txt")[::2] == (200, b"site")
        assert s.get("GET", "/static/upload/u.txt")[::2] == (200, b"upload")

        status, headers, _ = s.get("GET", "/api/v1/tasks/demo/7", {"Origin": ORIGIN})
        assert headers["access-control-allow-origin"] == ORIGIN
        assert headers["access-control-expose-headers"] == "X-Request-ID"
        status, headers, body = s.get(
            "OPTIONS", "/api/v1/tasks/demo/7", {"Origin": ORIGIN, "Access-Control-Request-Method": "GET"}
        )
        assert (status, body) == (200, b"OK")
        assert headers["access-control-allow-origin"] == ORIGIN
        assert headers["access-control-allow-credentials"] == "true"
    assert "警告: 模块 svc_routes 中没有属性 MISSING\n" in s.stdout()


@pytest.mark.parametrize("server", SERVERS)
def test_demo_mode(server, tmp_path, router_dir):
    with serving(
        server,
        tmp_path,
        router_dir,
        DEMO_MODE="true",
        SERVING_MODULES="svc_mixed.ROUTERS",
        DEMO_MODE_EXCLUDE='[["POST", "/api/v1/tasks/g/x"]]',
    ) as s:
        refused = {"code": 403, "msg": "", "data": None}
        assert s.get("GET", "/api/v1/tasks/demo/7")[::2] == (200, b'"OK"')
        assert s.get("GET", "/api/v1/tasks/g/x")[::2] == (200, b'"done"')
        assert s.get("OPTIONS", "/api/v1/tasks/g/x")[0] == 200
        for method in ("PUT", "PATCH", "DELETE"):
            status, headers, body = s.get(method, "/api/v1/tasks/g/x", {"Origin": ORIGIN})
            assert (status, json.loads(body)) == (500, refused)
            assert headers["access-control-allow-origin"] == ORIGIN
        assert s.get("HEAD", "/api/v1/tasks/g/x")[0] == 500
        assert s.get("POST", "/api/v1/tasks/g/x", body=b"")[::2] == (200, b'"done"')
        assert s.get("POST", "/api/v1/tasks/g/x?next=/home", body=b"")[::2] == (200, b'"done"')
        status, _, body = s.get("POST", "/api/v1/tasks/g/x/", body=b"")
        assert (status, json.loads(body)) == (500, refused)
        # A method in other letter case never reaches the endpoint.
        status, _, body = s.get("post", "/api/v1/tasks/g/x", body=b"")
        assert status >= 400 and body != b'"done"'
        status, headers, body = s.get("GET", "/api/v1/tasks/g/fail", {"Origin": ORIGIN})
        assert (status, json.loads(body)) == (500, {"code": 500, "msg": "boom", "data": None})
        assert headers["access-control-allow-origin"] == ORIGIN
        assert s.get("GET", "/docs")[0] == 200 and s.get("GET", "/static/site.txt")[0] == 200


def worker_pids(pid):
    """Descendant process ids of pid (granian's workers)."""
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        for task in os.listdir(f"/proc/{current}/task"):
            with contextlib.suppress(OSError), open(f"/proc/{current}/task/{task}/children") as f:
                children = [int(c) for c in f.read().split()]
                found += children
                queue += children
    return found


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_response(sock, buffer):
    """Reads one response with a Content-Length from a keep-alive socket: (status, body, rest)."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by the server")
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by the server")
        rest += chunk
    return int(head[9:12]), rest[:length], rest[length:]


def drive(port, total, connections=4, refused_every=25):
    """Sends `total` requests over `connections` keep-alive connections: the demo route (native
    route and guard), and every `refused_every`-th request one that the guard refuses (native
    error handler). Returns the unexpected answers."""
    served = (b"GET /api/v1/tasks/demo/7 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, b'"OK"')
    refused = (
        b"PUT /api/v1/tasks/g/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
        500,
        b'{"code":403,"msg":"","data":null}',
    )
    failures = []

    def worker(count):
        buffer = b""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for i in range(count):
                    raw, status, body = refused if i % refused_every == 0 else served
                    sock.sendall(raw)
                    answer = read_response(sock, buffer)
                    buffer = answer[2]
                    if answer[:2] != (status, body):
                        failures.append((raw.split(b" ")[0], answer[:2]))
        except OSError as e:
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(total // connections,)) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "client threads did not finish"
    return failures


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads process memory from /proc")
def test_granian_reliability_and_memory(tmp_path, router_dir):
    # Native route, native guard and the catch-all handler on every request; memory must level off.
    with serving(
        "granian", tmp_path, router_dir, DEMO_MODE="true", SERVING_MODULES="svc_mixed.ROUTERS"
    ) as s:
        workers = worker_pids(s.process.pid)
        assert workers, "granian started no worker process"
        worker = max(workers, key=rss_kib)
        assert drive(s.port, 5_000) == []
        after_first = rss_kib(worker)
        assert drive(s.port, 45_000) == []
        after_all = rss_kib(worker)
    print(f"worker RSS: {after_first} KiB after 5,000 requests, {after_all} KiB after 50,000")
    assert after_all <= after_first * 1.05, (after_first, after_all)
