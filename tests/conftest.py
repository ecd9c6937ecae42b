"""Shared helpers for the tests: fresh interpreters, the settings every process needs."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, *, env=None, cwd=None, timeout=60, check=True):
    """Runs `code` in a fresh interpreter and returns the completed process."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


@pytest.fixture
def clean_env(tmp_path):
    """The environment of this process without any variable the package reads itself."""
    env = {k: v for k, v in os.environ.items() if k not in ("STATIC_DIR", "UPLOAD_DIR", "SERVING_MODULES")}
    return env
