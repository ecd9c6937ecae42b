"""Application assembly, routers, dynamic router import and the demo-mode guard.

Every check runs in a fresh interpreter: settings, SERVING_MODULES and the module
registry are per process, exactly as for a server worker.
"""

import json
import os
import sys
import textwrap

import pytest

from conftest import run_python, settings_env

ALL_METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"]

# Small router modules that SERVING_MODULES and the tests name; they lie on PYTHONPATH.
ROUTER_MODULES = {
    "svc_routes.py": """
        from fastapi import APIRouter

        a = APIRouter()
        b = APIRouter()


        @a.get("/ping")
        async def ping_a():
            return "a"


        @b.get("/ping")
        async def ping_b():
            return "b"


        ROUTERS = {"/a": a, "/b": b}
        EMPTY = {}
        NOTHING = None
        LIST = [a, b]
        REFUSED = {"/a": a, "b": b}


        class Pairs:
            def __init__(self, items):
                self._items = items

            def items(self):
                return self._items


        SHORT = Pairs([("/a",)])
        NOT_PAIRS = Pairs([1])
        LONG = Pairs([("/a", a, "extra")])
    """,
    "svc_guarded.py": f"""
        from fastapi import APIRouter

        from quillmarsh.common.exception.errors import CustomError
        from quillmarsh.common.response.response_code import CustomErrorCode

        router = APIRouter()


        @router.api_route("/x", methods={ALL_METHODS!r})
        @router.api_route("/x/", methods={ALL_METHODS!r})
        async def anything():
            return "done"


        @router.get("/fail")
        async def fail():
            raise ValueError("boom")


        @router.get("/captcha")
        async def captcha():
            raise CustomError(error=CustomErrorCode.CAPTCHA_ERROR)


        ROUTERS = {{"/g": router}}
    """,
    "svc_mixed.py": """
        from quillmarsh.app.task.api.demo.demo import router as demo
        from svc_guarded import router as guarded

        ROUTERS = {"/demo": demo, "/g": guarded}
    """,
    "svc_boom.py": """
        raise ValueError("exploded while importing")
    """,
    "svc_one.py": """
        from fastapi import APIRouter

        router = APIRouter()


        @router.get("/one")
        async def one():
            return 1
    """,
    "svc_two.py": """
        from fastapi import APIRouter

        router = APIRouter()


        @router.get("/two")
        async def two():
            return 2
    """,
    "svc_norouter.py": """
        ROUTERS = {}
    """,
}


@pytest.fixture(scope="session")
def router_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("routers")
    for name, source in ROUTER_MODULES.items():
        (directory / name).write_text(textwrap.dedent(source), encoding="utf-8")
    return directory


def make_env(static_dir, router_dir):
    """Environment of a fresh process: required settings, static dir given, router modules importable."""
    env = settings_env()
    env["STATIC_DIR"] = str(static_dir)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(router_dir), os.environ.get("PYTHONPATH")) if p)
    env["PYTHONIOENCODING"] = "utf-8"
    env["PYTHONUNBUFFERED"] = "1"
    return env


@pytest.fixture
def app_env(tmp_path, router_dir):
    return make_env(tmp_path / "static", router_dir)


def run_code(code, env, cwd, *args, timeout=120):
    """Runs code in a fresh interpreter; returns (returncode, stdout, stderr)."""
    proc = run_python(code, *args, env=env, cwd=cwd, timeout=timeout, check=False, encoding="utf-8")
    return proc.returncode, proc.stdout, proc.stderr


def run_json(code, env, cwd, *args):
    """Runs code that writes a JSON result to the file named by sys.argv[1]; stdout stays the package's."""
    out = cwd / f"result-{os.urandom(4).hex()}.json"
    rc, stdout, stderr = run_code(code, env, cwd, str(out), *args)
    assert rc == 0, stderr
    return json.loads(out.read_text(encoding="utf-8")), stdout


# Lists a router's effective routes as [kind, path, name, methods]; included routers are expanded.
FLAT = """
    def flat_routes(routes):
        try:
            from fastapi.routing import iter_route_contexts
        except ImportError:  # releases that copy routes on inclusion
            contexts = routes
        else:
            contexts = iter_route_contexts(routes)
        return [[type(getattr(r, "original_route", r)).__name__, r.path, getattr(r, "name", None),
                 sorted(getattr(r, "methods", None) or [])] for r in contexts]
"""



def flat(code):
    """Prepends the route-listing helper to a code snippet."""
    return textwrap.dedent(FLAT) + textwrap.dedent(code)


# Imports the application, sends the requests and records the answers and the routes.
CLIENT = flat("""
    import json, sys
    from fastapi.testclient import TestClient
    from quillmarsh.main import app

    answers = []
    with TestClient(app, raise_server_exceptions=False) as client:
        for method, url, headers in json.loads(sys.argv[2]):
            r = client.request(method, url, headers=headers)
            answers.append({"status": r.status_code, "headers": dict(r.headers), "text": r.text})
    routes = flat_routes(app.routes)
    demo_loaded = "quillmarsh.app.task.api.demo.demo" in sys.modules
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        json.dump({"answers": answers, "routes": routes, "demo_loaded": demo_loaded}, f)
""")


def serve(env, cwd, requests=()):
    requests = [[r[0], r[1], r[2] if len(r) > 2 else {}] for r in requests]
    result, stdout = run_json(CLIENT, env, cwd, json.dumps(requests))
    return result, stdout


def api_routes(result):
    return [(path, methods) for kind, path, _, methods in result["routes"] if kind == "APIRoute"]


ORIGIN = "http://localhost:5173"
GENERIC = object()


# ---------------------------------------------------------------------------
# The demo route, documentation pages and OpenAPI


def test_demo_route_answers_ok_and_validates_pk(app_env, tmp_path):
    result, stdout = serve(
        app_env, tmp_path, [("GET", "/api/v1/tasks/demo/7"), ("GET", "/api/v1/tasks/demo/abc")]
    )
    ok, invalid = result["answers"]
    assert (ok["status"], json.loads(ok["text"])) == (200, "OK")
    assert invalid["status"] == 422
    assert json.loads(invalid["text"])["detail"][0]["loc"] == ["path", "pk"]
    assert api_routes(result) == [("/api/v1/tasks/demo/{pk}", ["GET"])]
    assert stdout == ""


@pytest.mark.parametrize("environment", ["dev", "prod"])
def test_documentation_pages_and_openapi(app_env, tmp_path, environment):
    app_env["ENVIRONMENT"] = environment
    (tmp_path / "static").mkdir()
    result, _ = serve(app_env, tmp_path, [("GET", "/docs"), ("GET", "/redoc"), ("GET", "/openapi")])
    docs, redoc, openapi = result["answers"]
    if environment == "prod":
        assert [docs["status"], redoc["status"], openapi["status"]] == [404, 404, 404]
        return
    assert docs["status"] == redoc["status"] == openapi["status"] == 200
    assert "/openapi" in docs["text"] and "/openapi" in redoc["text"]
    document = json.loads(openapi["text"])
    assert document["info"] == {"title": "FastAPI", "description": "Kztworks", "version": "1.8.1"}
    operation = document["paths"]["/api/v1/tasks/demo/{pk}"]["get"]
    assert operation["summary"] == "获取任务结果详情"
    assert operation["tags"] == ["defined_tasks"]
    assert operation["parameters"][0]["description"] == "任务结果 ID"
    assert operation["parameters"][0]["schema"]["type"] == "integer"


def test_documentation_urls_follow_settings(app_env, tmp_path):
    app_env.update(
        FASTAPI_TITLE="Quill", FASTAPI_DOCS_URL="/d", FASTAPI_REDOC_URL="/r", FASTAPI_OPENAPI_URL="/o.json"
    )
    result, _ = serve(app_env, tmp_path, [("GET", "/d"), ("GET", "/r"), ("GET", "/o.json"), ("GET", "/docs")])
    d, r, o, old = result["answers"]
    assert (d["status"], r["status"], o["status"], old["status"]) == (200, 200, 200, 404)
    assert json.loads(o["text"])["info"]["title"] == "Quill"


# ---------------------------------------------------------------------------
# CORS


def test_cors_layer(app_env, tmp_path):
    app_env["DEMO_MODE"] = "true"
    app_env["SERVING_MODULES"] = "svc_guarded.ROUTERS"
    app_env["CORS_EXPOSE_HEADERS"] = '["X-Request-ID", "X-Trace"]'
    preflight = {"Origin": ORIGIN, "Access-Control-Request-Method": "PUT", "Access-Control-Request-Headers": "X-Any"}
    result, _ = serve(
        app_env,
        tmp_path,
        [
            ("GET", "/api/v1/tasks/g/x", {"Origin": ORIGIN}),
            ("OPTIONS", "/api/v1/tasks/g/x", preflight),
            ("OPTIONS", "/api/v1/tasks/g/x", {**preflight, "Origin": "http://evil.example"}),
            ("GET", "/api/v1/tasks/g/x", {"Origin": "http://evil.example"}),
            ("POST", "/api/v1/tasks/g/x", {"Origin": ORIGIN}),
            ("GET", "/api/v1/tasks/g/fail", {"Origin": ORIGIN}),
        ],
    )
    simple, pre, pre_denied, simple_denied, refused, failed = result["answers"]

    assert simple["status"] == 200
    assert simple["headers"]["access-control-allow-origin"] == ORIGIN
    assert simple["headers"]["access-control-allow-credentials"] == "true"
    assert simple["headers"]["access-control-expose-headers"] == "X-Request-ID, X-Trace"

    assert pre["status"] == 200 and pre["text"] == "OK"
    assert pre["headers"]["access-control-allow-origin"] == ORIGIN
    assert set(pre["headers"]["access-control-allow-methods"].split(", ")) >= {"GET", "POST", "PUT", "DELETE"}
    assert pre["headers"]["access-control-allow-headers"] == "X-Any"
    assert pre["headers"]["access-control-allow-credentials"] == "true"

    assert pre_denied["status"] == 400
    assert "access-control-allow-origin" not in simple_denied["headers"]

    # Answers of the catch-all handler leave through the CORS layer too.
    for answer, body in ((refused, {"code": 403, "msg": "", "data": None}), (failed, {"code": 500, "msg": "boom", "data": None})):
        assert answer["status"] == 500
        assert json.loads(answer["text"]) == body
        assert answer["headers"]["access-control-allow-origin"] == ORIGIN
        assert answer["headers"]["access-control-expose-headers"] == "X-Request-ID, X-Trace"


def test_cors_origins_follow_settings(app_env, tmp_path):
    app_env["CORS_ALLOWED_ORIGINS"] = '["http://a.example"]'
    result, _ = serve(
        app_env,
        tmp_path,
        [("GET", "/api/v1/tasks/demo/1", {"Origin": "http://a.example"}), ("GET", "/api/v1/tasks/demo/1", {"Origin": ORIGIN})],
    )
    allowed, other = result["answers"]
    assert allowed["headers"]["access-control-allow-origin"] == "http://a.example"
    assert "access-control-allow-origin" not in other["headers"]


def test_cors_off(app_env, tmp_path):
    app_env["MIDDLEWARE_CORS"] = "false"
    app_env["SERVING_MODULES"] = "svc_guarded.ROUTERS"
    preflight = {"Origin": ORIGIN, "Access-Control-Request-Method": "GET"}
    result, _ = serve(
        app_env,
        tmp_path,
        [
            ("GET", "/api/v1/tasks/g/x", {"Origin": ORIGIN}),
            ("OPTIONS", "/api/v1/tasks/g/fail", preflight),
            ("GET", "/api/v1/tasks/g/fail", {"Origin": ORIGIN}),
        ],
    )
    for answer in result["answers"]:
        assert not any(h.startswith("access-control-") for h in answer["headers"])
    simple, pre, failed = result["answers"]
    assert simple["status"] == 200
    assert pre["status"] == 405  # no CORS layer: the GET-only route refuses OPTIONS itself
    assert (failed["status"], json.loads(failed["text"])) == (500, {"code": 500, "msg": "boom", "data": None})


CLASS_FACTS = """
    import inspect, json, sys
    import quillmarsh.core.registrar as registrar
    from quillmarsh.main import app

    cls = type(app)
    own = cls.__dict__.get("build_middleware_stack")

    # The same statement compiled: the compiler decides the namespace's entries and order.
    def register_app():
        class MyFastAPI(registrar.FastAPI):
            if registrar.settings.MIDDLEWARE_CORS:
                def build_middleware_stack(self) -> registrar.ASGIApp:
                    return super().build_middleware_stack()
        return MyFastAPI
    facts = {
        "name": cls.__name__,
        "qualname": cls.__qualname__,
        "module": cls.__module__,
        "doc": cls.__doc__,
        "bases": [b.__qualname__ for b in cls.__bases__],
        "metaclass_is_base": type(cls) is type(registrar.FastAPI),
        "registrar_has_class": hasattr(registrar, "MyFastAPI"),
        "own_names": sorted(k for k in cls.__dict__ if not k.startswith("__")),
        "namespace": [list(cls.__dict__), list(register_app().__dict__)],
        "static_attributes": cls.__dict__.get("__static_attributes__"),
        "method": None if own is None else {
            "qualname": own.__qualname__,
            "parameters": list(inspect.signature(own).parameters),
            "return_is_asgiapp": own.__annotations__ == {"return": registrar.ASGIApp},
            "doc": own.__doc__,
        },
        "outer": type(app.middleware_stack or app.build_middleware_stack()).__name__,
        "main_names": [n for n in vars(sys.modules["quillmarsh.main"]) if not n.startswith("__")],
    }
    with open(sys.argv[1], "w") as f:
        json.dump(facts, f)
"""


@pytest.mark.parametrize("cors", [True, False])
def test_application_class(app_env, tmp_path, cors):
    app_env["MIDDLEWARE_CORS"] = str(cors).lower()
    facts, _ = run_json(CLASS_FACTS, app_env, tmp_path)
    assert facts["name"] == "MyFastAPI"
    assert facts["qualname"] == "register_app.<locals>.MyFastAPI"
    assert facts["module"] == "quillmarsh.core.registrar"
    assert facts["doc"] is None
    assert facts["bases"] == ["FastAPI"] and facts["metaclass_is_base"]
    assert facts["registrar_has_class"] is False
    assert facts["main_names"] == ["register_app", "app"]
    native, twin = facts["namespace"]
    assert native == twin
    assert facts["static_attributes"] == ([] if sys.version_info >= (3, 13) else None)
    if cors:
        assert facts["own_names"] == ["build_middleware_stack"]
        assert facts["method"] == {
            "qualname": "register_app.<locals>.MyFastAPI.build_middleware_stack",
            "parameters": ["self"],
            "return_is_asgiapp": True,
            "doc": None,
        }
        assert facts["outer"] == "CORSMiddleware"
    else:
        assert facts["own_names"] == [] and facts["method"] is None
        assert facts["outer"] == "ServerErrorMiddleware"


# ---------------------------------------------------------------------------
# Static mounts and the upload directory


def _files(tmp_path, static, upload):
    static.mkdir(parents=True, exist_ok=True)
    (static / "site.txt").write_text("site", encoding="utf-8")
    upload.mkdir(parents=True, exist_ok=True)
    (upload / "u.txt").write_text("upload", encoding="utf-8")


@pytest.mark.parametrize("static_files", [True, False])
def test_static_mounts(app_env, tmp_path, static_files):
    app_env["FASTAPI_STATIC_FILES"] = str(static_files).lower()
    _files(tmp_path, tmp_path / "static", tmp_path / "static" / "upload")
    result, _ = serve(app_env, tmp_path, [("GET", "/static/site.txt"), ("GET", "/static/upload/u.txt")])
    site, upload = result["answers"]
    assert (upload["status"], upload["text"]) == (200, "upload")
    assert (site["status"], site["text"]) == ((200, "site") if static_files else (404, '{"detail":"Not Found"}'))
    mounts = [(path, name) for kind, path, name, _ in result["routes"] if kind == "Mount"]
    assert mounts == ([("/static/upload", "upload"), ("/static", "static")] if static_files else [("/static/upload", "upload")])


def test_prod_has_no_static_mount(app_env, tmp_path):
    app_env.update(ENVIRONMENT="prod", FASTAPI_STATIC_FILES="true")
    _files(tmp_path, tmp_path / "static", tmp_path / "static" / "upload")
    result, _ = serve(app_env, tmp_path, [("GET", "/static/site.txt"), ("GET", "/static/upload/u.txt")])
    assert [a["status"] for a in result["answers"]] == [404, 200]


def test_upload_mount_wins_over_static(app_env, tmp_path):
    # An upload directory outside the static directory still owns /static/upload.
    static, upload = tmp_path / "static", tmp_path / "elsewhere" / "deep" / "up"
    app_env["UPLOAD_DIR"] = str(upload)
    static.mkdir()
    (static / "upload").mkdir()
    (static / "upload" / "u.txt").write_text("shadowed", encoding="utf-8")
    result, _ = serve(app_env, tmp_path, [("GET", "/static/upload/u.txt")])
    assert upload.is_dir()  # created with its missing parents
    assert result["answers"][0]["status"] == 404
    (upload / "u.txt").write_text("upload", encoding="utf-8")
    result, _ = serve(app_env, tmp_path, [("GET", "/static/upload/u.txt")])
    assert (result["answers"][0]["status"], result["answers"][0]["text"]) == (200, "upload")


def test_upload_directory_created_with_parents(app_env, tmp_path):
    # Default layout: the upload directory lies in the static directory; both get created.
    app_env["STATIC_DIR"] = str(tmp_path / "a" / "b" / "static")
    result, _ = serve(app_env, tmp_path, [("GET", "/static/upload/missing.txt")])
    assert (tmp_path / "a" / "b" / "static" / "upload").is_dir()
    assert result["answers"][0]["status"] == 404


def test_existing_upload_directory_left_alone(app_env, tmp_path):
    upload = tmp_path / "static" / "upload"
    _files(tmp_path, tmp_path / "static", upload)
    before = sorted(p.name for p in upload.iterdir()), upload.stat().st_mtime_ns
    serve(app_env, tmp_path)
    assert (sorted(p.name for p in upload.iterdir()), upload.stat().st_mtime_ns) == before


def test_upload_directory_made_concurrently_is_no_error(app_env, tmp_path):
    # Another worker creates the directory between the existence test and the creation.
    upload = tmp_path / "static" / "upload"
    code = """
        import os, sys
        import quillmarsh.core.registrar as registrar
        real_exists = os.path.exists
        def exists_then_created(path):
            answer = real_exists(path)
            if path == registrar.UPLOAD_DIR:
                os.makedirs(path)
            return answer
        os.path.exists = exists_then_created
        import quillmarsh.main
        os.path.exists = real_exists
        open(sys.argv[1], "w").write("[]")
    """
    run_json(code, app_env, tmp_path)
    assert upload.is_dir()


def test_upload_directory_blocked_by_file(app_env, tmp_path):
    (tmp_path / "static").write_text("not a directory", encoding="utf-8")
    code = """
        import sys
        try:
            import quillmarsh.main
        except OSError as e:
            print(type(e).__name__)
        print("quillmarsh.main" in sys.modules, "quillmarsh.core.registrar" in sys.modules)
    """
    rc, stdout, stderr = run_code(code, app_env, tmp_path)
    assert rc == 0, stderr
    kind, registered = stdout.splitlines()
    assert kind in ("FileExistsError", "NotADirectoryError")
    assert registered == "False True"


def test_missing_static_directory_is_the_librarys_business(app_env, tmp_path):
    # Only the upload directory is created; a separate, missing static directory fails the mount.
    app_env["UPLOAD_DIR"] = str(tmp_path / "up")
    code = """
        try:
            import quillmarsh.main
        except RuntimeError as e:
            print(e)
    """
    rc, stdout, stderr = run_code(code, app_env, tmp_path)
    assert rc == 0, stderr
    assert "does not exist" in stdout
    assert not (tmp_path / "static").exists()


def test_importing_registrar_alone_builds_nothing(app_env, tmp_path):
    code = """
        import json, sys
        import quillmarsh.core.registrar as registrar
        names = [n for n in vars(registrar) if not n.startswith("__") or n == "__version__"]
        loaded = [m for m in sys.modules if m.startswith("quillmarsh")]
        json.dump({"names": names, "loaded": loaded}, open(sys.argv[1], "w"))
    """
    facts, stdout = run_json(code, app_env, tmp_path)
    assert not (tmp_path / "static").exists()
    assert stdout == ""
    assert facts["names"] == [
        "os", "create_task", "asynccontextmanager", "AsyncGenerator", "Depends", "FastAPI",
        "AuthenticationMiddleware", "CORSMiddleware", "StaticFiles", "ASGIApp", "settings", "__version__",
        "build_final_router", "demo_site", "STATIC_DIR", "UPLOAD_DIR", "register_exception",
        "register_router", "register_static_file", "register_app",
    ]
    loaded = facts["loaded"]
    for absent in ("quillmarsh.main", "quillmarsh.app.router", "quillmarsh.app.task", "quillmarsh.app.task.api.router"):
        assert absent not in loaded
    order = [
        "quillmarsh.core.conf",
        "quillmarsh.plugin.tools",
        "quillmarsh.utils.demo_site",
        "quillmarsh.common.exception.exception_handler",
    ]
    assert [m for m in loaded if m in order] == order


FUNCTION_FACTS = """
    import inspect, json, sys
    import quillmarsh.core.registrar as registrar
    import quillmarsh.plugin.tools as tools
    import quillmarsh.utils.demo_site as guard

    def facts(f):
        return {
            "qualname": f.__qualname__,
            "module": f.__module__,
            "signature": str(inspect.signature(f)),
            "annotations": {k: getattr(v, "__qualname__", repr(v)) for k, v in f.__annotations__.items()},
            "doc": inspect.getdoc(f),
            "coroutine": inspect.iscoroutinefunction(f),
        }

    json.dump({
        name: facts(f)
        for name, f in [
            ("register_router", registrar.register_router),
            ("register_static_file", registrar.register_static_file),
            ("register_app", registrar.register_app),
            ("build_final_router", tools.build_final_router),
            ("demo_site", guard.demo_site),
        ]
    } | {"tools_names": [n for n in vars(tools) if not n.startswith("__")],
         "guard_names": [n for n in vars(guard) if not n.startswith("__")],
         "annotations_are_objects": registrar.register_app.__annotations__ == {"return": registrar.FastAPI}
             and tools.build_final_router.__annotations__ == {"return": tools.APIRouter}
             and guard.demo_site.__annotations__ == {"request": guard.Request, "return": None},
         "errors_is_module": guard.errors is sys.modules["quillmarsh.common.exception.errors"]},
        open(sys.argv[1], "w"))
"""


def test_function_interfaces(app_env, tmp_path):
    facts, _ = run_json(FUNCTION_FACTS, app_env, tmp_path)
    app_doc = "\n\n:param app: FastAPI 应用实例\n:return:"
    expected = {
        "register_router": ("(app: fastapi.applications.FastAPI) -> None", "注册路由" + app_doc, False),
        "register_static_file": ("(app: fastapi.applications.FastAPI) -> None", "注册静态资源服务" + app_doc, False),
        "register_app": ("() -> fastapi.applications.FastAPI", "注册 FastAPI 应用", False),
        "build_final_router": ("() -> fastapi.routing.APIRouter", "构建最终路由", False),
        "demo_site": (
            "(request: starlette.requests.Request) -> None",
            "演示站点\n\n:param request: FastAPI 请求对象\n:return:",
            True,
        ),
    }
    for name, (signature, doc, coroutine) in expected.items():
        assert facts[name]["qualname"] == name
        assert (facts[name]["signature"], facts[name]["doc"], facts[name]["coroutine"]) == (signature, doc, coroutine)
    assert facts["register_app"]["module"] == "quillmarsh.core.registrar"
    assert facts["tools_names"] == ["APIRouter", "Depends", "Request", "Any", "build_final_router"]
    assert facts["guard_names"] == ["Request", "errors", "settings", "demo_site"]
    assert facts["annotations_are_objects"] and facts["errors_is_module"]


def test_registrar_reads_module_variables_at_call_time(app_env, tmp_path):
    # The factory looks its names up when it runs: replacing them is seen.
    code = """
        import json, sys
        import quillmarsh.core.registrar as registrar
        calls = []
        real_register_exception = registrar.register_exception
        registrar.register_exception = lambda app: calls.append(type(app).__name__) or real_register_exception(app)
        registrar.__version__ = "9.9.9"
        app = registrar.register_app()
        app2 = registrar.register_app()
        json.dump({"calls": calls, "version": app.version, "distinct_classes": type(app) is not type(app2)},
                  open(sys.argv[1], "w"))
    """
    facts, _ = run_json(code, app_env, tmp_path)
    assert facts == {"calls": ["MyFastAPI", "MyFastAPI"], "version": "9.9.9", "distinct_classes": True}


# ---------------------------------------------------------------------------
# Router assembly


def test_plugin_tools_builds_router_lazily(app_env, tmp_path):
    app_env["SERVING_MODULES"] = "NO_DOT"  # would warn, if anything read it
    code = flat("""
        import json, sys
        import quillmarsh.plugin.tools as tools
        before = sorted(m for m in sys.modules if m.startswith("quillmarsh.app"))
        print("---")
        first = tools.build_final_router()
        loaded = sorted(m for m in sys.modules if m.startswith("quillmarsh.app"))
        second = tools.build_final_router()
        import quillmarsh.app.router as main_router
        json.dump({"before": before, "loaded": loaded, "same": first is second is main_router.router,
                   "routes": [r[1:4:2] for r in flat_routes(first.routes)],
                   "main_names": [n for n in vars(main_router) if not n.startswith("__")],
                   "demo_v1": main_router.demo_v1 is sys.modules["quillmarsh.app.task.api.router"].v1},
                  open(sys.argv[1], "w"))
    """)
    facts, stdout = run_json(code, app_env, tmp_path)
    assert facts["before"] == []
    assert stdout == "---\n警告: 无效的模块路径 NO_DOT\n"
    assert facts["same"] and facts["demo_v1"]
    assert facts["main_names"] == ["APIRouter", "demo_v1", "router"]
    assert facts["routes"] == [["/api/v1/tasks/demo/{pk}", ["GET"]]]
    assert facts["loaded"] == [
        "quillmarsh.app",
        "quillmarsh.app.router",
        "quillmarsh.app.task",
        "quillmarsh.app.task.api",
        "quillmarsh.app.task.api.demo",
        "quillmarsh.app.task.api.demo.demo",
        "quillmarsh.app.task.api.router",
    ]


def test_task_package_extends_search_path(app_env, tmp_path):
    code = """
        import json, sys
        from quillmarsh.core.path_conf import BASE_PATH
        sys.path.append(str(BASE_PATH.parent))
        before = list(sys.path)
        import quillmarsh.app.task as task
        json.dump({"appended": sys.path[len(before):], "kept": sys.path[:len(before)] == before,
                   "entry": str(BASE_PATH.parent), "names": [n for n in vars(task) if not n.startswith("__")]},
                  open(sys.argv[1], "w"))
    """
    facts, _ = run_json(code, app_env, tmp_path)
    assert facts["kept"] and facts["appended"] == [facts["entry"]]  # appended even though already present
    assert facts["names"] == ["sys", "BASE_PATH"]


# ---------------------------------------------------------------------------
# SERVING_MODULES


@pytest.mark.parametrize(
    ("value", "warning", "routes"),
    [
        (None, None, [("/api/v1/tasks/demo/{pk}", ["GET"])]),
        ("", None, [("/api/v1/tasks/demo/{pk}", ["GET"])]),
        ("ROUTERS", "警告: 无效的模块路径 ROUTERS", [("/api/v1/tasks/demo/{pk}", ["GET"])]),
        ("svc_routes.", "警告: 无效的模块路径 svc_routes.", [("/api/v1/tasks/demo/{pk}", ["GET"])]),
        (".ROUTERS", "警告: 导入模块时发生错误 .ROUTERS: Empty module name", [("/api/v1/tasks/demo/{pk}", ["GET"])]),
        (
            "example.api.router.ROUTERS",
            "警告: 无法导入模块 example.api.router.ROUTERS: No module named 'example'",
            [("/api/v1/tasks/demo/{pk}", ["GET"])],
        ),
        ("svc_routes.MISSING", "警告: 模块 svc_routes 中没有属性 MISSING", [("/api/v1/tasks/demo/{pk}", ["GET"])]),
        (
            "svc_boom.ROUTERS",
            "警告: 导入模块时发生错误 svc_boom.ROUTERS: exploded while importing",
            [("/api/v1/tasks/demo/{pk}", ["GET"])],
        ),
        ("svc_routes.EMPTY", None, [("/api/v1/tasks/demo/{pk}", ["GET"])]),
        ("svc_routes.NOTHING", None, [("/api/v1/tasks/demo/{pk}", ["GET"])]),
        ("svc_routes.ROUTERS", None, [("/api/v1/tasks/a/ping", ["GET"]), ("/api/v1/tasks/b/ping", ["GET"])]),
        (
            "svc_routes.LIST",
            "警告: 解析模块列表时出错 svc_routes.LIST: 'list' object has no attribute 'items'",
            [("/api/v1/tasks/demo/{pk}", ["GET"])],
        ),
        (
            "svc_routes.SHORT",
            "警告: 解析模块列表时出错 svc_routes.SHORT: not enough values to unpack (expected 2, got 1)",
            [("/api/v1/tasks/demo/{pk}", ["GET"])],
        ),
        (
            "svc_routes.NOT_PAIRS",
            "警告: 解析模块列表时出错 svc_routes.NOT_PAIRS: cannot unpack non-iterable int object",
            [("/api/v1/tasks/demo/{pk}", ["GET"])],
        ),
        (
            "svc_routes.LONG",
            "警告: 解析模块列表时出错 svc_routes.LONG: too many values to unpack (expected 2)",
            [("/api/v1/tasks/demo/{pk}", ["GET"])],
        ),
        (
            "svc_routes.REFUSED",
            "警告: 解析模块列表时出错 svc_routes.REFUSED: A path prefix must start with '/'",
            [("/api/v1/tasks/demo/{pk}", ["GET"])],
        ),
    ],
)
def test_serving_modules(app_env, tmp_path, value, warning, routes):
    if value is not None:
        app_env["SERVING_MODULES"] = value
    requests = [("GET", "/api/v1/tasks/demo/7"), ("GET", "/api/v1/tasks/a/ping"), ("GET", "/api/v1/tasks/b/ping")]
    result, stdout = serve(app_env, tmp_path, requests)
    assert stdout == ("" if warning is None else warning + "\n")
    assert api_routes(result) == [(p, m) for p, m in routes]
    demo, a, b = result["answers"]
    if routes[0][0].endswith("{pk}"):
        assert (demo["status"], a["status"], b["status"]) == (200, 404, 404)
        assert result["demo_loaded"]
    else:
        assert (demo["status"], a["text"], b["text"]) == (404, '"a"', '"b"')
        assert not result["demo_loaded"]  # the default router modules are not imported at all


def test_serving_modules_prefix_follows_api_path(app_env, tmp_path):
    app_env.update(SERVING_MODULES="svc_routes.ROUTERS", FASTAPI_API_V1_PATH="/api/v2")
    result, _ = serve(app_env, tmp_path)
    assert api_routes(result) == [("/api/v2/tasks/a/ping", ["GET"]), ("/api/v2/tasks/b/ping", ["GET"])]


ROUTER_FUNCTIONS = flat("""
    import inspect, io, json, sys, contextlib
    import quillmarsh.app.task.api.router as m
    initial_default = list(m.DEFAULT_MODULES)

    def call(f, *args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            value = f(*args)
        return value, out.getvalue()

    empty, empty_out = call(m.dynamic_import_routers, [])
    both, both_out = call(m.dynamic_import_routers, ["svc_one", "json", "svc_nothing_here", "svc_two"])
    v1, v1_out = call(m.create_v1_router, ["svc_one", "svc_two"])
    path_value, _ = call(m.dynamic_import_from_module_path, "svc_routes.LIST")
    none_value, none_out = call(m.dynamic_import_from_module_path, "svc_routes.")
    with contextlib.redirect_stdout(io.StringIO()):
        m.DEFAULT_MODULES = ["svc_two"]  # read when the function runs
        default_routers = m.dynamic_import_routers()
    facts = {
        "names": [n for n in vars(m) if not n.startswith("__")],
        "default_modules": initial_default,
        "empty": empty, "empty_out": empty_out,
        "both": [r.routes[0].path for r in both], "both_out": both_out,
        "v1_routes": [r[1] for r in flat_routes(v1.routes)], "v1_prefix": v1.prefix, "v1_tags": v1.tags, "v1_out": v1_out,
        "fresh": v1 is not m.v1,
        "path_value_is_list": path_value is sys.modules["svc_routes"].LIST,
        "none_value": none_value, "none_out": none_out,
        "default_routers": [r.routes[0].path for r in default_routers],
        "signatures": [str(inspect.signature(f)) for f in (m.dynamic_import_routers, m.dynamic_import_from_module_path, m.create_v1_router)],
        "docs": [f.__doc__ for f in (m.dynamic_import_routers, m.dynamic_import_from_module_path, m.create_v1_router)],
        "annotations": [f.__annotations__ for f in (m.dynamic_import_routers, m.dynamic_import_from_module_path, m.create_v1_router)],
    }
    json.dump(facts, open(sys.argv[1], "w"))
""")


def test_router_functions(app_env, tmp_path):
    facts, stdout = run_json(ROUTER_FUNCTIONS, app_env, tmp_path)
    assert stdout == ""
    assert facts["names"] == [
        "importlib", "os", "APIRouter", "settings", "DEFAULT_MODULES",
        "dynamic_import_routers", "dynamic_import_from_module_path", "create_v1_router", "v1",
    ]
    assert facts["default_modules"] == ["quillmarsh.app.task.api.demo.demo"]
    assert facts["empty"] == [] and facts["empty_out"] == ""
    assert facts["both"] == ["/one", "/two"]
    assert facts["both_out"] == (
        "警告: 模块 json 缺少 'router' 属性\n警告: 无法导入模块 svc_nothing_here: No module named 'svc_nothing_here'\n"
    )
    assert facts["v1_routes"] == ["/api/v1/tasks/demo/one"]  # only the first router is included
    assert (facts["v1_prefix"], facts["v1_tags"], facts["v1_out"]) == ("/api/v1/tasks", ["defined_tasks"], "")
    assert facts["fresh"] and facts["path_value_is_list"]
    assert facts["none_value"] is None and facts["none_out"] == "警告: 无效的模块路径 svc_routes.\n"
    assert facts["default_routers"] == ["/two"]
    assert facts["signatures"] == ["(module_names=None)", "(module_path)", "(modules=None)"]
    assert facts["annotations"] == [{}, {}, {}]
    docs = [inspect_clean(d) for d in facts["docs"]]
    assert docs == [
        "动态导入指定模块中的 FastAPI 路由实例\n\n:param module_names: 模块路径列表，如 ['module.path.router_module']\n"
        ":return: 包含成功导入的 router 实例的列表",
        "从模块路径动态导入路由字典，如 example.api.router.ROUTERS\n\n:param module_path: 模块路径，如 example.api.router.ROUTERS\n"
        ":return: 路由字典",
        "创建 v1 版本的任务路由\n\n:param modules: 自定义模块路径列表（可选）或者模块属性路径（如 example.api.router.ROUTERS）\n"
        ":return: 配置好的 APIRouter 实例",
    ]
    if sys.version_info < (3, 13):
        # Stored as written: the empty-looking lines hold the four blanks of the body indentation.
        assert facts["docs"][0] == (
            "\n    动态导入指定模块中的 FastAPI 路由实例\n    \n    :param module_names: 模块路径列表，如 "
            "['module.path.router_module']\n    :return: 包含成功导入的 router 实例的列表\n    "
        )


# The import statements of the router functions, next to the same statements in Python: what
# they hand a replaced importlib.import_module or builtins.__import__, and what they report.
IMPORT_PATHS = flat("""
    import builtins, contextlib, importlib, io, json, sys
    import quillmarsh.app.task.api.router as m
    import quillmarsh.plugin.tools as tools


    def twin_build_final_router():
        from quillmarsh.app.router import router as main_router

        return main_router


    def call(f, *args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            try:
                value = f(*args)
            except Exception as e:
                value = [type(e).__name__, str(e)]
        return value, out.getvalue()


    # importlib.import_module as the module holds it when the function runs.
    real_import_module = importlib.import_module
    seen = []
    importlib.import_module = lambda name, package=None: seen.append(name) or real_import_module(name, package)
    routers, _ = call(m.dynamic_import_routers, ["svc_one", "svc_one"])
    value, _ = call(m.dynamic_import_from_module_path, "svc_routes.ROUTERS")
    importlib.import_module = real_import_module

    # None in sys.modules blocks the import: an ImportError, as the import system words it.
    sys.modules["svc_two"] = None
    blocked, blocked_out = call(m.dynamic_import_routers, ["svc_two"])
    blocked_path, blocked_path_out = call(m.dynamic_import_from_module_path, "svc_two.router")

    # builtins.__import__ replaced: the function import goes through it with the statement's arguments.
    tools.build_final_router()  # the router modules are loaded before the recording starts
    real_import = builtins.__import__
    imports = []

    def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
        imports.append([name, locals, list(fromlist), level])
        return real_import(name, globals, locals, fromlist, level)

    builtins.__import__ = recording_import
    try:
        sides = [f() is sys.modules["quillmarsh.app.router"].router
                 for f in (tools.build_final_router, twin_build_final_router)]
    finally:
        builtins.__import__ = real_import

    # A module without the name: the interpreter's ImportError, from either side.
    router_module = sys.modules["quillmarsh.app.router"]
    kept = router_module.router
    del router_module.router
    missing = [call(f)[0] for f in (tools.build_final_router, twin_build_final_router)]
    router_module.router = kept

    json.dump({
        "seen": seen, "routers": len(routers), "value": sorted(value),
        "blocked": blocked, "blocked_out": blocked_out, "blocked_path": blocked_path,
        "blocked_path_out": blocked_path_out, "sides": sides, "imports": imports, "missing": missing,
    }, open(sys.argv[1], "w"))
""")


def test_router_imports_go_through_the_import_functions_found_when_called(app_env, tmp_path):
    facts, stdout = run_json(IMPORT_PATHS, app_env, tmp_path)
    assert stdout == ""
    assert facts["seen"] == ["svc_one", "svc_one", "svc_routes"]
    assert facts["routers"] == 2 and facts["value"] == ["/a", "/b"]
    assert facts["blocked"] == []
    assert facts["blocked_out"] == "警告: 无法导入模块 svc_two: import of svc_two halted; None in sys.modules\n"
    assert facts["blocked_path"] is None
    assert facts["blocked_path_out"] == (
        "警告: 无法导入模块 svc_two.router: import of svc_two halted; None in sys.modules\n"
    )
    assert facts["sides"] == [True, True]
    native, python = facts["imports"]
    assert native == python == ["quillmarsh.app.router", None, ["router"], 0]
    native, python = facts["missing"]
    assert native == python and native[0] == "ImportError"
    assert native[1].startswith("cannot import name 'router' from 'quillmarsh.app.router' (")


def inspect_clean(doc):
    import inspect

    return inspect.cleandoc(doc)


def test_demo_module(app_env, tmp_path):
    code = """
        import inspect, json, sys, typing
        import fastapi
        import quillmarsh.app.task.api.demo.demo as demo

        f = demo.get_task_result
        annotation = f.__annotations__["pk"]
        route = demo.router.routes[0]
        json.dump({
            "names": [n for n in vars(demo) if not n.startswith("__")],
            "coroutine": inspect.iscoroutinefunction(f),
            "parameters": [(p.name, str(p.kind), p.default is inspect.Parameter.empty)
                           for p in inspect.signature(f).parameters.values()],
            "annotation_keys": list(f.__annotations__),
            "origin_int": typing.get_origin(annotation) is typing.Annotated and typing.get_args(annotation)[0] is int,
            "marker": [type(m).__name__ for m in typing.get_args(annotation)[1:]],
            "description": typing.get_args(annotation)[1].description,
            "doc": f.__doc__, "qualname": f.__qualname__, "module": f.__module__,
            "route": [route.path, sorted(route.methods), route.summary, route.endpoint is f, route.name],
            "result": __import__("asyncio").run(f(123)),
            "result_any_pk": __import__("asyncio").run(f(pk="whatever")),
            "shared": [demo.APIRouter is fastapi.APIRouter, demo.Depends is fastapi.Depends,
                       demo.Path is fastapi.Path, demo.Query is fastapi.Query],
        }, open(sys.argv[1], "w"))
    """
    facts, stdout = run_json(code, app_env, tmp_path)
    assert stdout == ""
    assert facts == {
        "names": ["Annotated", "APIRouter", "Depends", "Path", "Query", "router", "get_task_result"],
        "coroutine": True,
        "parameters": [["pk", "POSITIONAL_OR_KEYWORD", True]],
        "annotation_keys": ["pk"],
        "origin_int": True,
        "marker": ["Path"],
        "description": "任务结果 ID",
        "doc": None,
        "qualname": "get_task_result",
        "module": "quillmarsh.app.task.api.demo.demo",
        "route": ["/{pk}", ["GET"], "获取任务结果详情", True, "get_task_result"],
        "result": "OK",
        "result_any_pk": "OK",
        "shared": [True, True, True, True],
    }


def test_warnings_go_through_builtin_print(app_env, tmp_path):
    # print is looked up when the warning is printed, so replacing the builtin catches it.
    app_env["SERVING_MODULES"] = "NO_DOT"
    code = """
        import builtins, json, sys
        seen = []
        real_print = builtins.print
        builtins.print = lambda *a, **k: seen.append((a, k))
        import quillmarsh.app.router
        builtins.print = real_print
        json.dump(seen, open(sys.argv[1], "w"))
    """
    seen, stdout = run_json(code, app_env, tmp_path)
    assert stdout == ""
    assert seen == [[["警告: 无效的模块路径 NO_DOT"], {}]]


DEFAULT_MODULE_FAILS = flat("""
    import json, sys
    name = "quillmarsh.app.task.api.demo.demo"

    class Refuse:
        def find_spec(self, fullname, path=None, target=None):
            if fullname == name:
                raise {exc}("refused {{}}".format(fullname))
            return None

    sys.meta_path.insert(0, Refuse())
    try:
        from fastapi.testclient import TestClient
        from quillmarsh.main import app
        outcome = ["built", [r[1] for r in flat_routes(app.routes) if r[0] == "APIRoute"]]
    except Exception as e:
        outcome = ["failed", type(e).__name__, str(e), "quillmarsh.app.task.api.router" in sys.modules,
                   "quillmarsh.main" in sys.modules]
    json.dump(outcome, open(sys.argv[1], "w"))
""")


def test_default_module_import_error_is_skipped(app_env, tmp_path):
    outcome, stdout = run_json(DEFAULT_MODULE_FAILS.format(exc="ImportError"), app_env, tmp_path)
    assert outcome == ["built", []]  # v1 without routes, start-up goes on
    assert stdout == "警告: 无法导入模块 quillmarsh.app.task.api.demo.demo: refused quillmarsh.app.task.api.demo.demo\n"


def test_default_module_other_error_stops_start_up(app_env, tmp_path):
    outcome, stdout = run_json(DEFAULT_MODULE_FAILS.format(exc="RuntimeError"), app_env, tmp_path)
    assert outcome == ["failed", "RuntimeError", "refused quillmarsh.app.task.api.demo.demo", False, False]
    assert stdout == ""


def test_exit_request_is_not_swallowed(app_env, tmp_path):
    # Warnings catch Exception only: an exit request while resolving SERVING_MODULES propagates.
    app_env["SERVING_MODULES"] = "svc_exit.ROUTERS"
    (tmp_path / "svc_exit.py").write_text("raise SystemExit(7)\n", encoding="utf-8")
    app_env["PYTHONPATH"] = str(tmp_path) + os.pathsep + app_env["PYTHONPATH"]
    rc, stdout, _ = run_code("import quillmarsh.main", app_env, tmp_path)
    assert rc == 7 and stdout == ""


# ---------------------------------------------------------------------------
# Demo-mode guard


GUARD_TABLE = """
    import asyncio, json, sys
    from starlette.requests import Request
    from quillmarsh.utils.demo_site import demo_site

    def request(method, path, query=b""):
        return Request({"type": "http", "method": method, "path": path, "query_string": query,
                        "headers": [], "scheme": "http", "server": ("testserver", 80), "root_path": ""})

    results = []
    for method, path, query in json.loads(sys.argv[2]):
        coroutine = demo_site(request(method, path, query.encode()))
        try:
            results.append(["passed", asyncio.run(coroutine)])
        except Exception as e:
            results.append([type(e).__name__, e.code, e.msg, str(e)])
    json.dump(results, open(sys.argv[1], "w"))
"""

REFUSED = ["ForbiddenError", 403, "演示环境下禁止执行此操作", ""]
GUARD_CASES = [
    # method, path, query string, refused in demo mode
    ("GET", "/api/v1/tasks/demo/7", "", False),
    ("OPTIONS", "/api/v1/tasks/demo/7", "", False),
    ("POST", "/api/v1/tasks/demo/7", "", True),
    ("PUT", "/api/v1/tasks/demo/7", "", True),
    ("PATCH", "/api/v1/tasks/demo/7", "", True),
    ("DELETE", "/api/v1/tasks/demo/7", "", True),
    ("HEAD", "/api/v1/tasks/demo/7", "", True),
    ("get", "/api/v1/tasks/demo/7", "", True),
    ("options", "/api/v1/tasks/demo/7", "", True),
    ("post", "/api/v1/auth/login", "", True),
    ("POST", "/api/v1/auth/login", "", False),
    ("POST", "/api/v1/auth/login", "next=/home&x=1", False),
    ("POST", "/api/v1/auth/logout", "", False),
    ("PUT", "/api/v1/auth/login", "", True),
    ("POST", "/api/v1/auth/login/", "", True),
    ("POST", "/API/v1/auth/login", "", True),
    ("DELETE", "/api/v1/auth/captcha", "", True),
]


@pytest.mark.parametrize("demo_mode", [True, False])
def test_guard_decisions(app_env, tmp_path, demo_mode):
    app_env["DEMO_MODE"] = str(demo_mode).lower()
    cases = [[m, p, q] for m, p, q, _ in GUARD_CASES]
    results, stdout = run_json(GUARD_TABLE, app_env, tmp_path, json.dumps(cases))
    expected = [REFUSED if (demo_mode and refused) else ["passed", None] for *_, refused in GUARD_CASES]
    assert results == expected
    assert stdout == ""


def test_guard_exclusions_follow_settings(app_env, tmp_path):
    app_env["DEMO_MODE"] = "true"
    app_env["DEMO_MODE_EXCLUDE"] = '[["PUT", "/x"], ["post", "/y"]]'
    cases = [["PUT", "/x", ""], ["POST", "/x", ""], ["post", "/y", ""], ["POST", "/api/v1/auth/login", ""]]
    results, _ = run_json(GUARD_TABLE, app_env, tmp_path, json.dumps(cases))
    assert results == [["passed", None], REFUSED, ["passed", None], REFUSED]


def test_guard_reads_request_first_then_settings_each_call(app_env, tmp_path):
    code = """
        import asyncio, json, sys
        import quillmarsh.utils.demo_site as guard

        log = []

        class Recorder:
            def __init__(self, label, **values):
                self._label, self._values = label, values
            def __getattr__(self, name):
                log.append(self._label + name)
                return self._values[name]

        def run(method, path, **settings):
            log.clear()
            guard.settings = Recorder("settings.", **settings)
            request = Recorder("request.", method=method, url=Recorder("url.", path=path))
            try:
                outcome = asyncio.run(guard.demo_site(request))
            except Exception as e:
                outcome = type(e).__name__
            return [outcome, list(log)]

        results = [
            run("POST", "/p", DEMO_MODE=False),
            run("GET", "/p", DEMO_MODE=True),
            run("OPTIONS", "/p", DEMO_MODE=True),
            run("POST", "/p", DEMO_MODE=True, DEMO_MODE_EXCLUDE={("POST", "/p")}),
            run("POST", "/p", DEMO_MODE=True, DEMO_MODE_EXCLUDE=set()),
        ]
        # An error reading the request comes first, whatever the settings say.
        class Broken:
            @property
            def method(self):
                raise LookupError("no method")
        guard.settings = Recorder("settings.", DEMO_MODE=False)
        try:
            asyncio.run(guard.demo_site(Broken()))
        except LookupError as e:
            results.append(str(e))
        json.dump(results, open(sys.argv[1], "w"))
    """
    results, _ = run_json(code, app_env, tmp_path)
    request_reads = ["request.method", "request.url", "url.path"]
    assert results == [
        [None, request_reads + ["settings.DEMO_MODE"]],
        [None, request_reads + ["settings.DEMO_MODE"]],
        [None, request_reads + ["settings.DEMO_MODE"]],
        [None, request_reads + ["settings.DEMO_MODE", "settings.DEMO_MODE_EXCLUDE"]],
        ["ForbiddenError", request_reads + ["settings.DEMO_MODE", "settings.DEMO_MODE_EXCLUDE"]],
        "no method",
    ]


def test_demo_mode_over_http(app_env, tmp_path):
    app_env["DEMO_MODE"] = "true"
    app_env["SERVING_MODULES"] = "svc_guarded.ROUTERS"
    app_env["DEMO_MODE_EXCLUDE"] = '[["POST", "/api/v1/tasks/g/x"]]'
    (tmp_path / "static").mkdir()
    (tmp_path / "static" / "site.txt").write_text("site", encoding="utf-8")
    x = "/api/v1/tasks/g/x"
    requests = [("GET", x), ("OPTIONS", x), ("GET", x + "/")]
    requests += [(m, x) for m in ("PUT", "PATCH", "DELETE")]
    requests += [("HEAD", x)]
    requests += [("POST", x), ("POST", x + "?next=1"), ("POST", x + "/")]
    requests += [("GET", "/docs"), ("GET", "/openapi"), ("GET", "/static/site.txt")]
    result, _ = serve(app_env, tmp_path, requests)
    answers = result["answers"]
    refused = {"code": 403, "msg": "", "data": None}
    assert [(a["status"], a["text"]) for a in answers[:3]] == [(200, '"done"')] * 3
    for answer in answers[3:6]:
        assert (answer["status"], json.loads(answer["text"])) == (500, refused)
    assert answers[6]["status"] == 500  # HEAD is refused too
    listed, with_query, trailing_slash = answers[7:10]
    # Only the listed (method, path) pair passes; the query string is not part of the path.
    assert [(listed["status"], listed["text"]), (with_query["status"], with_query["text"])] == [(200, '"done"')] * 2
    assert (trailing_slash["status"], json.loads(trailing_slash["text"])) == (500, refused)
    assert [a["status"] for a in answers[10:]] == [200, 200, 200]  # docs and mounts are not guarded


def test_demo_mode_off_lets_everything_through(app_env, tmp_path):
    app_env["SERVING_MODULES"] = "svc_guarded.ROUTERS"
    x = "/api/v1/tasks/g/x"
    result, _ = serve(app_env, tmp_path, [(m, x) for m in ("POST", "PUT", "PATCH", "DELETE")])
    assert [(a["status"], a["text"]) for a in result["answers"]] == [(200, '"done"')] * 4


# ---------------------------------------------------------------------------
# Locale files


def test_locales_loaded_while_app_is_built(app_env, tmp_path):
    locale = tmp_path / "locale"
    locale.mkdir()
    (locale / "zh-CN.json").write_text(
        json.dumps({"error": {"captcha": {"error": "验证码错误"}}, "response": {"success": "请求成功"}}),
        encoding="utf-8",
    )
    app_env["SERVING_MODULES"] = "svc_guarded.ROUTERS"
    code = """
        import json, sys
        import quillmarsh.common.i18n as i18n_module
        import quillmarsh.core.registrar as registrar
        empty_before = i18n_module.i18n.locales == {}
        i18n_module.LOCALE_DIR = sys.argv[2]
        from fastapi.testclient import TestClient
        from quillmarsh.main import app
        with TestClient(app, raise_server_exceptions=False) as client:
            r = client.get("/api/v1/tasks/g/captcha")
        json.dump({"empty_before": empty_before, "t": i18n_module.t("response.success"),
                   "answer": [r.status_code, r.json()],
                   "registrar_clean": not hasattr(registrar, "i18n")}, open(sys.argv[1], "w"))
    """
    facts, _ = run_json(code, app_env, tmp_path, str(locale))
    assert facts == {
        "empty_before": True,
        "t": "请求成功",
        "answer": [500, {"code": 40001, "msg": "", "data": None}],
        "registrar_clean": True,
    }


def test_missing_locale_directory_is_no_error(app_env, tmp_path):
    code = """
        import json, sys
        import quillmarsh.common.i18n as i18n_module
        i18n_module.LOCALE_DIR = sys.argv[2]
        from quillmarsh.main import app
        json.dump(i18n_module.i18n.locales, open(sys.argv[1], "w"))
    """
    locales, _ = run_json(code, app_env, tmp_path, str(tmp_path / "no-such-dir"))
    assert locales == {}


def test_shipped_locales_loaded_by_main(app_env, tmp_path):
    code = """
        import json, sys
        import quillmarsh.common.i18n as i18n_module
        from quillmarsh.common.i18n import I18n
        alone = dict(i18n_module.i18n.locales)
        import quillmarsh.main
        fresh = I18n()
        fresh.load_locales()
        json.dump({"alone": alone, "same": i18n_module.i18n.locales == fresh.locales}, open(sys.argv[1], "w"))
    """
    facts, _ = run_json(code, app_env, tmp_path)
    assert facts == {"alone": {}, "same": True}
