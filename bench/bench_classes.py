"""Class statements per second: the runtime's against the same statement compiled by Python.

    python bench/bench_classes.py [TESTEXT_DIR]

TESTEXT_DIR is the directory of the runtime test extension (default: $QM_TESTEXT_DIR, else
build/testext-3.X beside this script's parent). Each case runs the class statement of the test
extension's `run_class_statement` (a docstring, an annotation, an attribute and a method that
uses the __class__ cell) and its Python twin in turn, round after round, keeping each one's
best round. Ratios above 1.0: the native statement is faster.
"""

import gc
import os
import sys
import textwrap
import timeit
from pathlib import Path

NUMBER = 5_000
ROUNDS = 15


def testext_dir():
    if len(sys.argv) > 1:
        return sys.argv[1]
    if os.environ.get("QM_TESTEXT_DIR"):
        return os.environ["QM_TESTEXT_DIR"]
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    return str(Path(__file__).resolve().parent.parent / "build" / f"testext-{version}")


sys.path.insert(0, testext_dir())
import _qm_testext as native  # noqa: E402

PROBE = '''\
class Probe(*bases, **keywords):
    """Probe."""
    first: int
    attr = value
    def who(self):
        return __class__
'''


class Meta(type):
    pass


class Base:
    def __init_subclass__(cls, **kwds):
        super().__init_subclass__()


# The names every timed statement reads.
module_namespace = {"__name__": "probe_module", "__file__": "probe_module.py", "value": 1}
module_code = compile(PROBE, "probe_module.py", "exec")
function_namespace = {"__name__": "probe_module", "__file__": "probe_module.py"}
exec(
    compile("def run_class_statement(bases, keywords, value):\n" + textwrap.indent(PROBE, "    ") + "    return Probe\n",
            "probe_module.py", "exec"),
    function_namespace,
)
python_in_function = function_namespace["run_class_statement"]
run_native = native.run_class_statement


def python_at_module_level(bases, keywords):
    module_namespace.update(bases=bases, keywords=keywords)
    exec(module_code, module_namespace)


# (case, bases, keywords)
CASES = [
    ("plain", (), {}),
    ("base with __init_subclass__, keyword", (Base,), {"flag": 1}),
    ("metaclass", (), {"metaclass": Meta}),
]


def statements_per_second(statements, names):
    timers = [timeit.Timer(s, globals=names) for s in ("pass", *statements)]
    best = [float("inf")] * len(timers)
    for _ in range(ROUNDS):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(NUMBER))
            gc.collect()
    return [NUMBER / max(b - best[0], 1e-9) for b in best[1:]]


def main():
    print(f"CPython {sys.version.split()[0]}: best of {ROUNDS} rounds of {NUMBER:,} class statements")
    print(f"{'case':40} {'where':14} {'native/s':>10} {'python/s':>10} {'native/python':>14}")
    for case, bases, keywords in CASES:
        names = dict(globals(), bases=bases, keywords=keywords)
        for where, native_statement, python_statement in [
            ("module level", "run_native(module_namespace, bases, keywords)", "python_at_module_level(bases, keywords)"),
            ("in a function", "run_native(module_namespace, bases, keywords, True)",
             "python_in_function(bases, keywords, 1)"),
        ]:
            n, p = statements_per_second([native_statement, python_statement], names)
            print(f"{case:40} {where:14} {n:10,.0f} {p:10,.0f} {n / p:14.2f}")


if __name__ == "__main__":
    main()
