"""Runs the randomized cache test (tests/cache_soak.py) for many steps: several seeds, several processes.

    python bench/soak_caches.py [--steps 1000000] [--chunk 50000] [--jobs 4] [--first-seed 1000]
                                [--exclude REGEX] [--no-tamper] [--every-eq] [--stop-on-first]

Run it with the interpreter whose virtual environment has quillmarsh installed (that interpreter runs every
seed); the working directory does not matter. The total step count is split into runs of --chunk steps, one seed
each (first-seed, first-seed + 1, ...), --jobs at a time. A run that finds a difference prints its report; a run
whose interpreter crashes is run again with a step trace, and the last steps before the crash are printed. The
last line is a summary:

    soak 3.13.0: 1000000 steps, 20 runs (seeds 1000-1019), 0 differences, 0 crashes, 0 harness failures, 512.3 s

Exit status 0 when every run passed, 1 otherwise.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOAK = os.path.join(HERE, os.pardir, "tests", "cache_soak.py")
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
from conftest import settings_env  # noqa: E402


def command(seed, steps, args, trace=None):
    cmd = [sys.executable, SOAK, "--seed", str(seed), "--steps", str(steps)]
    if args.exclude:
        cmd += ["--exclude", args.exclude]
    if args.no_tamper:
        cmd.append("--no-tamper")
    if args.every_eq:
        cmd.append("--every-eq")
    if trace:
        cmd += ["--trace", trace]
    return cmd


def signal_name(code):
    try:
        return signal.Signals(-code).name
    except ValueError:
        return str(-code)


def crash_context(seed, steps, args, workdir):
    """Runs the seed again with a step trace; the last steps before the crash."""
    trace = os.path.join(workdir, f"trace-{seed}.txt")
    subprocess.run(command(seed, steps, args, trace), env=settings_env(), cwd=workdir, capture_output=True,
                   timeout=args.timeout)
    try:
        with open(trace, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return "(no trace)"
    return "\n".join("  " + line for line in lines[-40:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1_000_000, help="steps in all")
    parser.add_argument("--chunk", type=int, default=50_000, help="steps per run (one seed, one process)")
    parser.add_argument("--jobs", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    parser.add_argument("--first-seed", type=int, default=1000)
    parser.add_argument("--exclude", help="passed on: changes whose label matches are not made")
    parser.add_argument("--no-tamper", action="store_true", help="passed on: leave traceback frames alone")
    parser.add_argument("--every-eq", action="store_true", help="passed on: record every colliding-key comparison")
    parser.add_argument("--stop-on-first", action="store_true", help="start no new run after a failure")
    parser.add_argument("--timeout", type=float, default=3600, help="seconds one run may take")
    args = parser.parse_args()

    chunks = []
    left, seed = args.steps, args.first_seed
    while left > 0:
        n = min(args.chunk, left)
        chunks.append((seed, n))
        left -= n
        seed += 1

    started = time.monotonic()
    differences = crashes = harness = done_steps = 0
    running = []
    pending = list(chunks)
    with tempfile.TemporaryDirectory(prefix="qm-soak-") as workdir:
        while pending or running:
            while pending and len(running) < args.jobs and not (args.stop_on_first and differences + crashes + harness):
                seed, n = pending.pop(0)
                proc = subprocess.Popen(command(seed, n, args), env=settings_env(), cwd=workdir,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                running.append((seed, n, proc, time.monotonic()))
            if not running:
                break
            time.sleep(1.0)
            for entry in list(running):
                seed, n, proc, t0 = entry
                if proc.poll() is None:
                    if time.monotonic() - t0 > args.timeout:
                        proc.kill()
                    continue
                running.remove(entry)
                out, err = proc.communicate()
                code = proc.returncode
                if code == 0:
                    done_steps += n
                    print(f"seed {seed}: ok, {n} steps ({time.monotonic() - t0:.1f} s)", flush=True)
                elif code == 1:
                    differences += 1
                    print(f"seed {seed}: DIFFERENCE\n{out}", flush=True)
                elif code < 0:
                    crashes += 1
                    print(f"seed {seed}: CRASH ({signal_name(code)})\n{err[-2000:]}\nlast steps:\n"
                          f"{crash_context(seed, n, args, workdir)}", flush=True)
                else:
                    harness += 1
                    print(f"seed {seed}: harness failure (exit {code})\n{out}\n{err[-3000:]}", flush=True)
        seeds = f"seeds {chunks[0][0]}-{chunks[-1][0]}" if chunks else "no seeds"
    version = ".".join(map(str, sys.version_info[:3]))
    print(f"soak {version}: {done_steps} steps passed of {args.steps}, {len(chunks)} runs ({seeds}), "
          f"{differences} differences, {crashes} crashes, {harness} harness failures, "
          f"{time.monotonic() - started:.1f} s", flush=True)
    return 0 if differences + crashes + harness == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
