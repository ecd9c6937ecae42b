"""First imports of the package's modules from eight threads at once, many times over.

    python bench/stress_imports.py [TRIALS] [PARALLEL]

Each trial is a fresh interpreter whose threads import five modules of the package at the
same moment (the same program as the reliability test); a watchdog turns a hang into a
failed trial. Prints the number of trials that passed. Default: 200 trials, 4 at a time.
"""

import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from test_reliability import concurrent_import_trial  # noqa: E402


def main():
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    with ThreadPoolExecutor(max_workers=parallel) as pool:
        results = list(pool.map(lambda _: concurrent_import_trial(), range(trials)))
    failed = [output for ok, output in results if not ok]
    print(f"CPython {sys.version.split()[0]}: {trials - len(failed)} of {trials} trials passed")
    if failed:
        print("first failure:\n" + failed[0])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
