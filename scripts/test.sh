#!/usr/bin/env bash
# Builds quillmarsh and runs its tests on every CPython 3.10-3.13 this machine has.
# Each interpreter gets its own virtual environment (.venv-3.X) with the pinned
# dependencies from constraints.txt; extra arguments go to pytest.
# Under CI=true a missing interpreter is a failure.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

find_python() {
    local minor=$1 candidate
    for candidate in "python3.$minor" /root/.pyenv/versions/3."$minor".*/bin/python3."$minor" \
                     "$HOME"/.pyenv/versions/3."$minor".*/bin/python3."$minor" /usr/bin/python3."$minor" \
                     /usr/local/bin/python3."$minor"; do
        if command -v "$candidate" >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

status=0
summary=()
for minor in 10 11 12 13; do
    version=3.$minor
    if ! python=$(find_python "$minor"); then
        if [ "${CI:-}" = "true" ]; then
            summary+=("$version: MISSING (required under CI)")
            status=1
        else
            summary+=("$version: not found, skipped")
        fi
        continue
    fi
    echo "=== CPython $version ($python)"
    if ! "$root/scripts/install.sh" "$python" "$root/.venv-$version" --test; then
        summary+=("$version: BUILD FAILED")
        status=1
        continue
    fi
    venv_python="$root/.venv-$version/bin/python"
    testext_dir="$root/build/testext-$version"
    if ! { cmake -S "$root" -B "$testext_dir" -G Ninja -DQM_BUILD_TESTEXT=ON -DCMAKE_BUILD_TYPE=Release \
             -DPython_EXECUTABLE="$venv_python" -Dpybind11_DIR="$("$venv_python" -m pybind11 --cmakedir)" \
             -DCMAKE_MAKE_PROGRAM="$root/.venv-$version/bin/ninja" >/dev/null &&
           cmake --build "$testext_dir" --target _qm_testext >/dev/null; }; then
        summary+=("$version: TEST EXTENSION BUILD FAILED")
        status=1
        continue
    fi
    # Tests run from the tests directory so that the installed package, not the source
    # tree, is what gets imported.
    if (cd "$root/tests" && QM_TESTEXT_DIR="$testext_dir" "$venv_python" -m pytest -q -p no:cacheprovider "$@" .) \
        2>&1 | tee "$root/build/pytest-$version.log"; then
        result=${PIPESTATUS[0]}
    else
        result=${PIPESTATUS[0]}
    fi
    last=$(grep -E '^=+ .*(passed|failed|error|skipped|no tests ran).* =+$' "$root/build/pytest-$version.log" | tail -n 1)
    if [ "$result" -eq 0 ]; then
        summary+=("$version: ok  $last")
    else
        summary+=("$version: FAILED  $last")
        status=1
    fi
done

echo
echo "=== Summary"
printf '%s\n' "${summary[@]}"
exit $status
