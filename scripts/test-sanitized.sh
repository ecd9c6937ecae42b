#!/usr/bin/env bash
# Builds quillmarsh and the runtime test extension for one interpreter (3.12) with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole suite under them.
# Any sanitizer report fails the run. Extra arguments go to pytest; `--build-only` as the
# first argument only builds.
set -u
build_only=false
if [ "${1:-}" = "--build-only" ]; then
    build_only=true
    shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
version=3.12
venv="$root/.venv-asan-$version"
testext_dir="$root/build/asan-testext-$version"
reports="$root/build/asan-reports"
sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

python=""
for candidate in "python$version" /root/.pyenv/versions/"$version".*/bin/python"$version" \
                 "$HOME"/.pyenv/versions/"$version".*/bin/python"$version" /usr/bin/python"$version"; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys' >/dev/null 2>&1; then
        python=$(command -v "$candidate")
        break
    fi
done
if [ -z "$python" ]; then
    echo "=== sanitizers: CPython $version not found"
    [ "${CI:-}" = "true" ] && exit 1
    exit 0
fi

libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
if [ ! -e "$libasan" ] || [ "$libasan" = "libasan.so" ]; then
    # The sanitizer runtime comes with the compiler's development package.
    apt-get update -qq && apt-get install -y -qq libasan8 >/dev/null
    libasan=$(g++ -print-file-name=libasan.so)
fi

echo "=== building for CPython $version with sanitizers"
mkdir -p build
{
    CXXFLAGS="$sanitize" LDFLAGS="$sanitize" SKBUILD_BUILD_DIR="build/asan-{wheel_tag}" \
        SKBUILD_CMAKE_BUILD_TYPE=RelWithDebInfo SKBUILD_INSTALL_STRIP=false \
        "$root/scripts/install.sh" "$python" "$venv" --test &&
        CXXFLAGS="$sanitize" LDFLAGS="$sanitize" cmake -S "$root" -B "$testext_dir" -G Ninja -DQM_BUILD_TESTEXT=ON \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$venv/bin/python" \
            -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" &&
        cmake --build "$testext_dir" --target _qm_testext
} >"$root/build/build-asan-$version.log" 2>&1 || {
    echo "=== sanitizer build failed:"
    tail -n 40 "$root/build/build-asan-$version.log"
    exit 1
}

$build_only && exit 0

echo "=== testing on CPython $version under AddressSanitizer + UndefinedBehaviorSanitizer"
rm -rf "$reports"
mkdir -p "$reports"
# libstdc++ is preloaded beside libasan: with libasan alone, every C++ throw aborts.
(cd "$root/tests" &&
    LD_PRELOAD="$libasan $libstdcxx" PYTHONMALLOC=malloc QM_SANITIZED=1 \
    ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan:abort_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan" \
    QM_TESTEXT_DIR="$testext_dir" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" .) 2>&1 |
    tee "$root/build/pytest-asan-$version.log"
result=${PIPESTATUS[0]}
if compgen -G "$reports/*" >/dev/null; then
    echo "=== sanitizer reports:"
    for f in "$reports"/*; do
        echo "--- $f"
        head -n 60 "$f"
    done
    result=1
fi
exit "$result"
