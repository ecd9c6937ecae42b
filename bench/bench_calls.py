"""Calls per second of a native function, the same `def` in Python and a builtin.

    python bench/bench_calls.py [TESTEXT_DIR]

TESTEXT_DIR is the directory of the runtime test extension (default: $QM_TESTEXT_DIR, else
build/testext-3.X beside this script's parent). The three calls of a case are timed in turn,
round after round, and each keeps its best round, so that a busy machine slows all of them
alike. The ratios compare the native function with the other two (above 1.0: native is
faster). Every callable is a global of the timed code, so the lookups cost the same.
"""

import os
import sys
import timeit
from pathlib import Path

NUMBER = 200_000
ROUNDS = 25


def testext_dir():
    if len(sys.argv) > 1:
        return sys.argv[1]
    if os.environ.get("QM_TESTEXT_DIR"):
        return os.environ["QM_TESTEXT_DIR"]
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    return str(Path(__file__).resolve().parent.parent / "build" / f"testext-{version}")


sys.path.insert(0, testext_dir())
import _qm_testext as native  # noqa: E402

native_two, native_kwonly, native_everything = native.two, native.kwonly, native.everything


# The Python twins of the native functions measured.
def two(a, b):
    return a


def kwonly(a, *, b, c):
    return a


def everything(a, b=2, /, c=3, *args, d, e="e", **kwargs):
    return (a, b, c, d, e, args, kwargs)


# (case, native call, Python call, builtin call of a similar shape)
CASES = [
    ("positional f(1, 2)", "native_two(1, 2)", "two(1, 2)", "max(1, 2)"),
    ("keyword f(1, b=2, c=3)", "native_kwonly(1, b=2, c=3)", "kwonly(1, b=2, c=3)", "max(1, 2, key=None)"),
    ("mixed f(1, 2, 3, 4, d=5, x=6)", "native_everything(1, 2, 3, 4, d=5, x=6)", "everything(1, 2, 3, 4, d=5, x=6)",
     "max(1, 2, 3, 4, key=None)"),
]


def calls_per_second(statements):
    """Calls per second of each statement, the empty loop's time subtracted."""
    timers = [timeit.Timer(s, globals=globals()) for s in ("pass", *statements)]
    best = [float("inf")] * len(timers)
    for _ in range(ROUNDS):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(NUMBER))
    return [NUMBER / max(b - best[0], 1e-9) for b in best[1:]]


def main():
    print(f"CPython {sys.version.split()[0]}: best of {ROUNDS} rounds of {NUMBER:,} calls, loop overhead subtracted")
    print(f"{'case':32} {'native/s':>12} {'def/s':>12} {'builtin/s':>12} {'native/def':>11} {'native/builtin':>15}")
    for case, *statements in CASES:
        n, p, b = calls_per_second(statements)
        print(f"{case:32} {n:12,.0f} {p:12,.0f} {b:12,.0f} {n / p:11.2f} {n / b:15.2f}")


if __name__ == "__main__":
    main()
