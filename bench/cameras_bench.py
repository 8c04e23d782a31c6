#!/usr/bin/env python3
"""Several cameras of one user released together, in one run: for 1, 4 and 8
named hosts (OculatraSim, and the real Oculatra each on a virtual body of its
own with its own serial number), one OculatraTest per camera started at the
same moment, several rounds.

release: each release's time (tool start to "Success") against one camera
  alone, as medians and the slowest.
spread: the instants the hosts logged each round's pictures saved (read
  from their logs as the lines come), the latest less the earliest; with
  the simulator's fixed save delay that is the spread of its captures.
cost: resident size and CPU per host (and its worker) over 10 s of idle,
  against one host alone.

Usage: bench/cameras_bench.py [--build DIR] [--vcamera PREFIX] [--rounds N]"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import real_host  # noqa: E402

sys.path.insert(0, HERE)
from idle_cpu import cpu_by_task, family  # noqa: E402


class Camera:
    """A named host whose log lines are read, each with the instant it came."""

    def __init__(self, args, env, workdir):
        self.lines = []
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, env=env, cwd=workdir, text=True)
        if " ready: " not in self.process.stdout.readline():
            raise SystemExit("a host did not start: " + self.process.stderr.read())
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stderr:
            self.lines.append((time.monotonic(), line))

    def wait_for(self, text, after=0.0, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for at, line in list(self.lines):
                if at >= after and text in line:
                    return at
            time.sleep(0.01)
        raise SystemExit("a host never logged %r" % text)

    def rss_kb(self):
        total = 0
        for pid in family(self.process.pid):
            try:
                with open("/proc/%d/status" % pid) as status:
                    total += int(next(l for l in status if l.startswith("VmRSS:")).split()[1])
            except (FileNotFoundError, StopIteration):
                pass
        return total

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def start_cameras(kind, count, build, vcamera, root):
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=root, XDG_STATE_HOME=root)
    cameras = {}
    for i in range(count):
        name = "cam%d" % i
        pictures = os.path.join(root, "pictures-" + name)
        os.makedirs(pictures, exist_ok=True)
        if kind == "sim":
            args = [os.path.join(build, "host", "OculatraSim"), "--name", name, "--output-dir",
                    pictures, "--save-delay", "300"]
            host_env = env
        else:
            vcam_env, _ = real_host.prepare_vcamera(vcamera, os.path.join(build, "host", "OculatraSim"),
                                                    os.path.join(build, "tool", "OculatraTest"))
            args = [os.path.join(build, "host", "Oculatra"), "--name", name, "--serial", "S" + str(i),
                    "--output-dir", pictures]
            host_env = dict(env, VCAMERA_CONTROL=os.path.join(root, "vcamera-" + name),
                            VCAMERA_SERIAL="S" + str(i), **vcam_env)
        cameras[name] = Camera(args, host_env, root)
        if kind != "sim":
            cameras[name].wait_for("connected: camera", seconds=60)
    return cameras, env


def release_all(cameras, env, tool, root):
    """One release on every camera at once: each release's seconds and the
    instant each host logged its picture saved."""
    took, problems = {}, []
    started = time.monotonic()

    def release(name):
        begin = time.monotonic()
        run = subprocess.run([tool], env=dict(env, OCULATRA_CAMERA=name), cwd=root,
                             capture_output=True, text=True, timeout=120)
        if not run.stdout.startswith("Success, image saved as: "):
            problems.append(name + ": " + run.stdout + run.stderr)
        took[name] = time.monotonic() - begin

    threads = [threading.Thread(target=release, args=(name,)) for name in cameras]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if problems:
        raise SystemExit("releases failed: %s" % problems)
    saved = [camera.wait_for("saved", after=started) for camera in cameras.values()]
    return list(took.values()), max(saved) - min(saved)


def idle_cost(cameras, seconds=10):
    pids = [p for camera in cameras.values() for p in family(camera.process.pid)]
    before = sum(cpu_by_task(pids).values())
    time.sleep(seconds)
    after = sum(cpu_by_task(pids).values())
    rss = sum(camera.rss_kb() for camera in cameras.values())
    return rss / len(cameras), (after - before) / seconds / len(cameras) * 100


def run(kind, build, vcamera, rounds):
    tool = os.path.join(build, "tool", "OculatraTest")
    alone = None
    print("%s:" % ("OculatraSim (save delay 300 ms)" if kind == "sim" else
                    "Oculatra on virtual bodies"))
    for count in (1, 4, 8):
        with tempfile.TemporaryDirectory(prefix="oculatra-cameras-bench-") as root:
            cameras, env = start_cameras(kind, count, build, vcamera, root)
            try:
                release_all(cameras, env, tool, root)  # the first opens folders
                times, spreads = [], []
                for _ in range(rounds):
                    took, spread = release_all(cameras, env, tool, root)
                    times += took
                    spreads.append(spread)
                rss, cpu = idle_cost(cameras)
            finally:
                for camera in cameras.values():
                    camera.stop()
        median = statistics.median(times)
        if alone is None:
            alone = median
        print("  %d camera%s: release p50 %6.0f ms (%.2fx one alone), slowest %6.0f ms;"
              " saved within %4.0f ms of each other (p50 of %d rounds);"
              " per host %6.1f MB, idle CPU %.2f%%" % (
                  count, "s" if count > 1 else " ", 1000 * median, median / alone,
                  1000 * max(times), 1000 * statistics.median(spreads), rounds, rss / 1024, cpu))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--vcamera", help="prefix of the libgphoto2 with the virtual camera")
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    run("sim", build, None, args.rounds)
    if args.vcamera:
        run("real", build, args.vcamera, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
