#!/usr/bin/env bash
# Builds quillmarsh and runs its tests on every CPython 3.10-3.13 this machine has.
# Each interpreter gets its own virtual environment (.venv-3.X) with the pinned
# dependencies from constraints.txt; extra arguments go to pytest.
# Under CI=true a missing interpreter is a failure.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mkdir -p build

find_python() {
    local minor=$1 candidate
    for candidate in "python3.$minor" /root/.pyenv/versions/3."$minor".*/bin/python3."$minor" \
                     "$HOME"/.pyenv/versions/3."$minor".*/bin/python3."$minor" /usr/bin/python3."$minor" \
                     /usr/local/bin/python3."$minor"; do
        # pyenv shims exist for versions that are not selected: the interpreter must run.
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

# The package and the runtime test extension for one interpreter.
build() {
    local version=$1 python=$2
    local venv="$root/.venv-$version" testext_dir="$root/build/testext-$version"
    "$root/scripts/install.sh" "$python" "$venv" --test &&
        cmake -S "$root" -B "$testext_dir" -G Ninja -DQM_BUILD_TESTEXT=ON -DCMAKE_BUILD_TYPE=Release \
            -DPython_EXECUTABLE="$venv/bin/python" -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
            -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" &&
        cmake --build "$testext_dir" --target _qm_testext
}

# One interpreter: build, then its tests (from the tests directory, so that the installed
# package, not the source tree, is what gets imported). The log holds pytest's output.
build_and_test() {
    local version=$1 python=$2
    shift 2
    if ! build "$version" "$python" >"$root/build/build-$version.log" 2>&1; then
        echo "build failed" >"$root/build/pytest-$version.log"
        return 2
    fi
    (cd "$root/tests" && QM_TESTEXT_DIR="$root/build/testext-$version" \
        "$root/.venv-$version/bin/python" -m pytest -q -p no:cacheprovider "$@" .) >"$root/build/pytest-$version.log" 2>&1
}

status=0
summary=()
versions=()
pids=()
# The interpreters build and test side by side: each has its own virtual environment, build
# tree and package directory, and the tests take free ports.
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
    echo "=== building and testing on CPython $version ($python)"
    build_and_test "$version" "$python" "$@" &
    versions+=("$version")
    pids+=($!)
done

for i in "${!versions[@]}"; do
    version=${versions[$i]}
    wait "${pids[$i]}"
    result=$?
    if [ "$result" -eq 2 ] && grep -qx "build failed" "$root/build/pytest-$version.log"; then
        echo "=== build for CPython $version failed:"
        tail -n 40 "$root/build/build-$version.log"
        summary+=("$version: BUILD FAILED (build/build-$version.log)")
        status=1
        continue
    fi
    echo "=== tests on CPython $version"
    cat "$root/build/pytest-$version.log"
    last=$(grep -E '(passed|failed|error|skipped|no tests ran)' "$root/build/pytest-$version.log" | tail -n 1)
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
