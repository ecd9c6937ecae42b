#!/usr/bin/env bash
# Sets up and starts the service: makes the virtual environment .venv with the first
# CPython 3.13-3.10 found, installs quillmarsh with the pinned dependencies, creates .env
# from .env.example when there is none, then runs `quillmarsh run` with any arguments given.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

python=""
for minor in 13 12 11 10; do
    for candidate in "python3.$minor" /root/.pyenv/versions/3."$minor".*/bin/python3."$minor" \
                     "$HOME"/.pyenv/versions/3."$minor".*/bin/python3."$minor"; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys' >/dev/null 2>&1; then
            python=$(command -v "$candidate")
            break 2
        fi
    done
done
if [ -z "$python" ]; then
    echo "No CPython 3.10-3.13 found." >&2
    exit 1
fi

echo "Installing quillmarsh into .venv with $python ..."
"$root/scripts/install.sh" "$python" "$root/.venv"

if [ ! -f "$root/.env" ]; then
    cp "$root/.env.example" "$root/.env"
    echo "No .env found: created .env from .env.example (placeholder values; edit it for real use)."
fi

exec "$root/.venv/bin/quillmarsh" run "$@"
