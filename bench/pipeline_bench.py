#!/usr/bin/env python3
"""The real host's capture pipeline against libgphoto2's patched virtual
camera, side by side in one run:

release: N single releases through OculatraTest (release to "Success"), for
  this build's Oculatra and, with --old, an earlier build, beside
  bench/gphoto2_capture_bench (libgphoto2 alone, capture and download).
ping: PingCamera through the library, in a loop, while the camera hands over
  a burst of 200 shots taken on its body, and while it takes 2.5 s for every
  delete (after 5 releases); p50, p99 and the longest.
memory: the host's peak resident size while it saves a 300 MB file taken on
  the body, against its peak before.

Usage: bench/pipeline_bench.py [--build DIR] [--old PATH] [--releases N]"""

import argparse
import ctypes
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import real_host  # noqa: E402

sys.path.insert(0, HERE)
import real_host_soak  # noqa: E402


class Rig(real_host_soak.Rig):
    """The soak's rig, timing its releases and counting the camera's deletes."""

    def __init__(self, host, build, prefix):
        super().__init__(build, prefix, host=host)

    def deleted(self):
        return len(self.camera_log("deleted "))

    def release(self):
        start = time.monotonic()
        out, _ = super().release()
        took = time.monotonic() - start
        return took if out.startswith("Success, image saved as: ") else None


def summary(values):
    ordered = sorted(values)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return "p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  (%d)" % (
        1000 * statistics.median(ordered), 1000 * p99, 1000 * ordered[-1], len(ordered))


def releases(name, host, build, prefix, count):
    rig = Rig(host, build, prefix)
    try:
        rig.release()  # the first opens folders on the camera
        times = [rig.release() for _ in range(count)]
    finally:
        rig.stop()
    done = [t for t in times if t is not None]
    median = statistics.median(done) if done else float("nan")
    print("release  %-22s median %5.0f ms  max %5.0f ms  (%d of %d saved)" % (
        name, 1000 * median, 1000 * max(done or [0]), len(done), count))
    return median


def pings_while(rig, library, busy, seconds=60):
    """PingCamera in a loop until `busy()` says the camera is done."""
    env = os.environ
    os.environ.update(XDG_RUNTIME_DIR=rig.env["XDG_RUNTIME_DIR"])
    times = []
    deadline = time.monotonic() + seconds
    try:
        while busy() and time.monotonic() < deadline:
            start = time.perf_counter()
            library.PingCamera()
            times.append(time.perf_counter() - start)
            time.sleep(0.005)
    finally:
        os.environ = env
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--old", help="an earlier build of Oculatra, measured beside this one")
    parser.add_argument("--releases", type=int, default=20)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    host = os.path.join(build, "host", "Oculatra")
    prefix = subprocess.run([os.path.join(HERE, "..", "scripts", "build-vcamera.sh")], check=True,
                            capture_output=True, text=True).stdout.strip()

    new = releases("this build", host, build, prefix, args.releases)
    if args.old:
        releases("--old", os.path.abspath(args.old), build, prefix, args.releases)
    bench = os.path.join(build, "bench", "gphoto2_capture_bench")
    env_host, _ = real_host.prepare_vcamera(prefix, os.path.join(build, "host", "OculatraSim"),
                                            os.path.join(build, "tool", "OculatraTest"))
    alone = subprocess.run([bench, real_host.MODEL, real_host.PORT, "50"],
                           env=dict(os.environ, **env_host), capture_output=True, text=True)
    print("release  libgphoto2 alone       %s" % (alone.stdout.strip() or alone.stderr.strip()))
    mean = re.search(r"mean ([\d.]+) ms", alone.stdout)
    if mean:
        print("release  this build / libgphoto2 alone: %.2fx" % (new / (float(mean.group(1)) / 1000)))

    library = ctypes.CDLL(os.path.join(build, "lib", "libOculatraLib.so"))
    under_load("this build", host, build, prefix, library)
    if args.old:
        under_load("--old", os.path.abspath(args.old), build, prefix, library)


def under_load(name, host, build, prefix, library):
    rig = Rig(host, build, prefix)
    try:
        rig.camera(body=200)
        times = pings_while(rig, library, lambda: rig.deleted() < 200)
        print("ping     %-10s during a 200-shot burst  %s; %d of 200 deleted" % (
            name, summary(times), rig.deleted()))
        rig.camera(deldelay=2500)
        before = rig.deleted()
        took = [rig.release() for _ in range(5)]
        times = pings_while(rig, library, lambda: rig.deleted() < before + 5)
        print("ping     %-10s during 2.5 s deletes     %s; releases %s ms" % (
            name, summary(times), " ".join("%.0f" % (1000 * t) if t else "failed" for t in took)))
        rig.camera(deldelay=0)
        time.sleep(2)
        idle = rig.host.peak_kb()
        rig.camera(bigbody=1)
        try:
            rig.host.wait_for_log(r"BIG_0001\.AVI \(taken on the camera\) as ", 120)
            print("memory   %-10s peak %d kB before, %d kB after saving a 300 MB file (+%d kB)" % (
                name, idle, rig.host.peak_kb(), rig.host.peak_kb() - idle))
        except AssertionError:
            print("memory   %-10s the 300 MB file was not saved within 120 s" % name)
    finally:
        rig.stop()


if __name__ == "__main__":
    main()
