"""Ctrl+C in a terminal, repeated: how often `quillmarsh run` stops cleanly.

A terminal's Ctrl+C sends SIGINT to the whole foreground process group, so granian's supervisor
and its worker processes all get it at once. Each trial starts `quillmarsh run` in a process group
of its own on a free 127.0.0.1 port, waits until the demo route answers (and every worker has
started), sends SIGINT to the group and waits for the command to end. A trial passes when the
status is 0, "服务器已关闭" was printed and no error line ("[ERROR]", "服务器发生错误") appeared.

Prints the passes per mode: reload (the default), --no-reload, --workers 2 --no-reload.

Run with the interpreter that has quillmarsh installed:
    python bench/sigint_trials.py [--trials 20] [--mode reload|no-reload|workers-2 ...]
"""

import argparse
import contextlib
import os
import signal
import socket
import subprocess
import sys
import sysconfig
import tempfile
import time
import urllib.error
import urllib.request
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

MODES = {
    "reload": [],
    "no-reload": ["--no-reload"],
    "workers-2": ["--workers", "2", "--no-reload"],
}
ERROR_MARKS = ("[ERROR]", "服务器发生错误")
STARTUP_TIMEOUT = 60
SHUTDOWN_TIMEOUT = 30


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def script_path():
    return Path(sysconfig.get_path("scripts")) / "quillmarsh"


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as resp:
            return resp.status == 200
    except (urllib.error.URLError, ConnectionError, TimeoutError, OSError):
        return False


def trial(options, workdir, env):
    """One start and Ctrl+C; returns (passed, reason)."""
    port = free_port()
    out_path, err_path = workdir / "out", workdir / "err"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(
            [str(script_path()), "run", *options, "--port", str(port)],
            cwd=workdir,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=err,
            start_new_session=True,
        )

    def output():
        return out_path.read_text(errors="replace") + err_path.read_text(errors="replace")

    try:
        workers = int(options[options.index("--workers") + 1]) if "--workers" in options else 1
        deadline = time.monotonic() + STARTUP_TIMEOUT
        url = f"http://127.0.0.1:{port}/api/v1/tasks/demo/7"
        while not (answers(url) and all(f"Started worker-{n}" in output() for n in range(1, workers + 1))):
            if proc.poll() is not None:
                return False, f"exited with {proc.returncode} before serving"
            if time.monotonic() > deadline:
                return False, "did not start"
            time.sleep(0.1)
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=SHUTDOWN_TIMEOUT)
        except subprocess.TimeoutExpired:
            return False, "did not stop"
        text = output()
        if proc.returncode != 0:
            return False, f"status {proc.returncode}"
        if "服务器已关闭" not in text:
            return False, "no closing line"
        marks = [line for line in text.splitlines() if any(m in line for m in ERROR_MARKS)]
        if marks:
            return False, marks[0]
        return True, ""
    finally:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            proc.wait(timeout=SHUTDOWN_TIMEOUT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--mode", action="append", choices=list(MODES), help="default: every mode")
    args = parser.parse_args()

    env = {k: v for k, v in os.environ.items() if k != "SERVING_MODULES"}
    env.update(REQUIRED_ENV, PYTHONUNBUFFERED="1")
    print(f"Python {sys.version.split()[0]}, {args.trials} trials per mode")
    for mode in args.mode or list(MODES):
        passed, reasons = 0, {}
        for _ in range(args.trials):
            with tempfile.TemporaryDirectory() as tmp:
                ok, reason = trial(MODES[mode], Path(tmp), env)
            passed += ok
            if not ok:
                reasons[reason] = reasons.get(reason, 0) + 1
        details = "; ".join(f"{count}x {reason}" for reason, count in reasons.items())
        print(f"{mode:10} {passed}/{args.trials} passed" + (f"  ({details})" if details else ""), flush=True)


if __name__ == "__main__":
    main()
