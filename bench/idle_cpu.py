#!/usr/bin/env python3
"""What the real host and its camera worker cost while nobody asks anything:
CPU time over a window (default 60 s) read from /proc, with the virtual
camera connected and with no camera at all, as a share of one core.
Usage: bench/idle_cpu.py [--seconds N] [--build DIR]"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import real_host  # noqa: E402

def family(pid):
    """The process and its descendants."""
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as children:
                    todo += [int(c) for c in children.read().split()]
        except FileNotFoundError:
            pass
    return pids


def cpu_by_task(pids):
    """CPU seconds of each thread of the processes, to the nanosecond (schedstat)."""
    used = {}
    for p in pids:
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/schedstat" % (p, task)) as stat:
                    used[(p, task)] = int(stat.read().split()[0]) / 1e9
        except FileNotFoundError:
            pass
    return used


def measure(label, args, env, seconds, settle):
    with tempfile.TemporaryDirectory(prefix="oculatra-idle-") as workdir:
        runtime = os.path.join(workdir, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=workdir, **env)
        env["VCAMERA_CONTROL"] = os.path.join(workdir, "vcamera")
        host = real_host.Host(args, env, workdir)
        try:
            time.sleep(settle)
            # Sampled each second, so that a worker replaced meanwhile counts too.
            first, last, seen = {}, {}, set()
            start = time.monotonic()
            while time.monotonic() - start < seconds:
                pids = family(host.process.pid)
                seen.update(pids)
                for task, used in cpu_by_task(pids).items():
                    first.setdefault(task, used)
                    last[task] = used
                time.sleep(1)
            took = time.monotonic() - start
            used = sum(last[task] - first[task] for task in last)
            print("%-26s %6.3f %% of one core (%.3f s CPU in %.0f s, %d processes)" % (
                label, 100 * used / took, used, took, len(seen)))
        finally:
            host.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--build", default="build")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    host = os.path.join(build, "host", "Oculatra")
    prefix = subprocess.run(["scripts/build-vcamera.sh"], check=True, capture_output=True,
                            text=True, cwd=os.path.join(os.path.dirname(__file__), "..")
                            ).stdout.strip()
    env, _ = real_host.prepare_vcamera(prefix, os.path.join(build, "host", "OculatraSim"),
                                       os.path.join(build, "tool", "OculatraTest"))
    measure("virtual camera connected", [host, "--model", real_host.MODEL, "--port",
                                         real_host.PORT], env, args.seconds, 3)
    measure("no camera", [host], {}, args.seconds, 3)


if __name__ == "__main__":
    main()
