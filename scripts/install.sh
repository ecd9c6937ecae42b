#!/usr/bin/env bash
# install.sh PYTHON VENV [--test]: makes (or reuses) the virtual environment VENV for the
# interpreter PYTHON and installs quillmarsh into it with the pinned dependencies
# (with --test, also the test dependencies). The build tree stays under build/ so that a
# second install only recompiles what changed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
python=$1
venv=$2
extra=""
[ "${3:-}" = "--test" ] && extra="[test]"

if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
"$venv/bin/python" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "pybind11>=2.13" ninja cmake
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -c "$root/constraints.txt" "$root$extra"
