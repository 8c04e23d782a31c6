#!/usr/bin/env python3
"""The release time (OculatraTest, one picture each, back to back) on
OculatraSim without a program after each shot, with one that sleeps 5 s
(--on-saved), and with names in folders (--filename day/%n, whose last number
is written to the host's state before each picture), in one run.
Usage: bench/on_saved_bench.py [--build DIR] [--releases N] [--sleep S]"""

import argparse
import os
import signal
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def releases(build, count, extra, env, pictures):
    sim = subprocess.Popen([os.path.join(build, "host", "OculatraSim"), "--output-dir", pictures,
                            *extra], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                           text=True)
    sim.stdout.readline()
    tool = os.path.join(build, "tool", "OculatraTest")
    times = []
    try:
        for _ in range(count):
            start = time.monotonic()
            run = subprocess.run([tool], env=env, capture_output=True, text=True, cwd=pictures)
            times.append(time.monotonic() - start)
            if not run.stdout.startswith("Success"):
                raise SystemExit("a release failed: " + run.stdout + run.stderr)
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait()
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--releases", type=int, default=20)
    parser.add_argument("--sleep", type=float, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="oculatra-bench-") as root:
        runtime = os.path.join(root, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=root)
        record = os.path.join(root, "record")
        hook = os.path.join(root, "hook")
        with open(hook, "w") as f:
            f.write('#!/bin/sh\nsleep %s\necho "$OCULATRA_SHOT $(date +%%s.%%N)" >> %s\n'
                    % (args.sleep, record))
        os.chmod(hook, 0o755)
        results = {}
        for name, extra in (("without a program", []),
                            ("with one that sleeps %g s" % args.sleep, ["--on-saved", hook]),
                            ("names in folders", ["--filename", "day/%n"])):
            pictures = os.path.join(root, name.replace(" ", "-"))
            os.mkdir(pictures)
            results[name] = releases(args.build, args.releases, extra, env, pictures)
        base = None
        print("release time, %d releases each (OculatraTest, one picture):" % args.releases)
        for name, times in results.items():
            p50 = statistics.median(times) * 1000
            worst = max(times) * 1000
            base = base or p50
            print("  %-28s p50 %6.1f ms  max %6.1f ms  (%.2fx)" % (name, p50, worst, p50 / base))
        # The host stopped right after the last release: runs still waiting
        # were logged as not run.
        ran = open(record).read().count("\n") if os.path.exists(record) else 0
        print("  runs of the program done before the host stopped: %d" % ran)


if __name__ == "__main__":
    main()
