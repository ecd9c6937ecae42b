"""Shared helpers for the tests: fresh interpreters, the settings every process needs."""

import os
import re
import socket
import subprocess
import sys
import textwrap

# The 25 settings without defaults, with values that validate. Each secret is distinctive, so any of
# them turning up in an output is a leak that a test can see.
REQUIRED_SETTINGS = {
    "ENVIRONMENT": "dev",
    "DATABASE_TYPE": "mysql",
    "DATABASE_HOST": "db.internal",
    "DATABASE_PORT": "3306",
    "DATABASE_USER": "db-user-xq7",
    "DATABASE_PASSWORD": "db-pass-Zk81vQ",
    "REDIS_HOST": "redis.internal",
    "REDIS_PORT": "6379",
    "REDIS_PASSWORD": "redis-pass-Jw55pL",
    "REDIS_DATABASE": "0",
    "TOKEN_SECRET_KEY": "token-secret-Hh29cX",
    "OPERA_LOG_ENCRYPT_SECRET_KEY": "opera-secret-Mm40rT",
    "CELERY_BROKER_REDIS_DATABASE": "1",
    "CELERY_RABBITMQ_HOST": "mq.internal",
    "CELERY_RABBITMQ_PORT": "5672",
    "CELERY_RABBITMQ_USERNAME": "mq-user-Ba73sd",
    "CELERY_RABBITMQ_PASSWORD": "mq-pass-Qe18wn",
    "OAUTH2_GITHUB_CLIENT_ID": "gh-id-Rt62kk",
    "OAUTH2_GITHUB_CLIENT_SECRET": "gh-secret-Yu09pa",
    "OAUTH2_GOOGLE_CLIENT_ID": "gg-id-Lo47ee",
    "OAUTH2_GOOGLE_CLIENT_SECRET": "gg-secret-Ni35tb",
    "OAUTH2_LINUX_DO_CLIENT_ID": "ld-id-Pc88fm",
    "OAUTH2_LINUX_DO_CLIENT_SECRET": "ld-secret-Vx26hg",
    "EMAIL_USERNAME": "mail-user-Gd14zo",
    "EMAIL_PASSWORD": "mail-pass-Ks93ub",
}

# Anything the settings or the path constants could pick up from the caller's environment.
_INHERITED = re.compile(
    r"^(ENVIRONMENT|FASTAPI_|DATABASE_|REDIS_|TOKEN_|JWT_|RBAC_|COOKIE_|CAPTCHA_|DATA_PERMISSION_|WS_|CORS_"
    r"|MIDDLEWARE_|REQUEST_LIMITER_|DATETIME_|UPLOAD_|DEMO_MODE|IP_LOCATION_|TRACE_ID_|LOG_|OPERA_LOG_"
    r"|PLUGIN_|I18N_|CELERY_|CODE_GENERATOR_|OAUTH2_|EMAIL_|STATIC_DIR|SERVING_MODULES)"
)


def inherited_setting(name):
    """Whether an environment variable of this name could steer the settings or the served routers."""
    return _INHERITED.match(name) is not None


def settings_env(**extra):
    """This process's environment without anything the package reads, plus the required settings and `extra`."""
    env = {k: v for k, v in os.environ.items() if not inherited_setting(k)}
    env.update(REQUIRED_SETTINGS)
    env.update(extra)
    return env


def run_python(code, *args, env=None, cwd=None, timeout=60, check=True, encoding=None):
    """Runs `code` in a fresh interpreter (`args` become sys.argv[1:]) and returns the completed process."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=env,
        cwd=cwd,
        capture_output=True,
        text=True,
        encoding=encoding,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
