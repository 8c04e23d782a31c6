#!/usr/bin/env python3
"""Live view on OculatraSim, in one run: the frame rate on the host's channel
and through OculatraWeb's /live.mjpg, the host's CPU per frame, the delay from
a frame's making to its arrival at a client of /live.mjpg (p50, p99), and the
release time (OculatraTest, one picture) with live view on and off. With
--vcamera PREFIX (scripts/build-vcamera.sh prints it), then the real host on
libgphoto2's virtual camera: frames a second through OculatraWeb against
`gphoto2 --capture-movie` (Debian's gphoto2 on the same patched libraries).
Usage: bench/live_view_bench.py [--build DIR] [--seconds N] [--releases N] [--vcamera PREFIX]"""

import argparse
import http.client
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import real_host  # noqa: E402


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else 0.0


def channel_frames(runtime, seconds):
    """Frames read straight from the host's channel."""
    channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    channel.connect(os.path.join(runtime, "Oculatra.live"))
    channel.settimeout(5)
    reader = channel.makefile("rb")
    frames, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        kind, length = struct.unpack("<II", reader.read(8))
        reader.read(length)
        frames += kind == 2
    channel.close()
    return frames / seconds


class MjpegViewer:
    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.connection.request("GET", "/live.mjpg")
        self.response = self.connection.getresponse()
        assert self.response.status == 200, self.response.status

    def frame(self):
        """The next part's making time (s since the epoch) and its arrival."""
        line = self.response.readline()
        while line == b"\r\n":
            line = self.response.readline()
        headers = {}
        for line in iter(self.response.readline, b"\r\n"):
            name, value = line.decode().split(":", 1)
            headers[name.lower()] = value.strip()
        self.response.read(int(headers["content-length"]))
        return int(headers["x-made-at"]) / 1e6, time.time()

    def close(self):
        self.connection.close()


def releases(tool, env, count):
    times = []
    with tempfile.TemporaryDirectory() as work:
        for _ in range(count):
            started = time.monotonic()
            subprocess.run([tool], cwd=work, env=env, check=True, stdout=subprocess.DEVNULL)
            times.append((time.monotonic() - started) * 1000)
    return statistics.median(times)


def mjpeg_rate(port, seconds):
    viewer = MjpegViewer(port)
    viewer.frame()  # the camera's live view has started
    frames, started = 0, time.monotonic()
    while time.monotonic() - started < seconds:
        viewer.frame()
        frames += 1
    took = time.monotonic() - started
    viewer.close()
    return frames / took


def real_camera(build, prefix, seconds, count):
    """Frames a second from the virtual camera (a body with live view):
    through the real host and OculatraWeb, and with gphoto2's own
    --capture-movie; and the real host's release time with live view on and off."""
    subprocess.run([os.path.join(HERE, "..", "scripts", "install-deps.sh"), "gphoto2"],
                   check=True, stdout=subprocess.DEVNULL)
    camera_env, _ = real_host.prepare_vcamera(prefix, build + "/host/OculatraSim",
                                              build + "/tool/OculatraTest")
    with tempfile.TemporaryDirectory(prefix="oculatra-live-real-") as work:
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=work)
        control = os.path.join(work, "vcamera")
        with open(control, "w") as f:
            f.write("liveview 1\n")
        host_env = dict(env, VCAMERA_CONTROL=control, **camera_env)
        host = real_host.Host([build + "/host/Oculatra", "--model", real_host.MODEL, "--port",
                               real_host.PORT], host_env, work)
        web = subprocess.Popen([build + "/web/OculatraWeb", "--listen", "127.0.0.1:0"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            host.wait_for_log(r"connected: camera")
            port = int(re.search(r":(\d+)/", web.stdout.readline()).group(1))
            ours = mjpeg_rate(port, seconds)  # as gphoto2's, with nothing else to do
            tool = build + "/tool/OculatraTest"
            releases(tool, env, 1)  # the camera's first capture sets it up
            off = releases(tool, env, count)
            viewer = MjpegViewer(port)
            stop = threading.Event()
            reading = threading.Thread(
                target=lambda: [viewer.frame() for _ in iter(stop.is_set, True)])
            reading.start()
            on = releases(tool, env, count)
            stop.set()
            reading.join()
            viewer.close()
        finally:
            web.terminate()
            web.wait()
            host.stop()
        movie = subprocess.run(["gphoto2", "--port", real_host.PORT, "--camera", real_host.MODEL,
                                "--capture-movie=%ds" % seconds, "--stdout"], env=host_env,
                               cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
        found = re.search(r"\((\d+) frames\)", movie.stderr)
        theirs = int(found.group(1)) / seconds if found else 0.0
    print("== the virtual camera: frames a second")
    print("  Oculatra through OculatraWeb %.1f, gphoto2 --capture-movie %.1f (%.2fx)%s"
          % (ours, theirs, ours / theirs if theirs else 0.0,
             "" if found else "; gphoto2 said: " + movie.stderr.strip()[-200:]))
    print("== the real host's release time (median of %d)" % count)
    print("  live view off %.0f ms, on %.0f ms (%.2fx)" % (off, on, on / off))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--releases", type=int, default=10)
    parser.add_argument("--vcamera")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    subprocess.run(["cmake", "--build", build, "--target", "OculatraSim", "OculatraWeb",
                    "OculatraTest"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory(prefix="oculatra-live-bench-") as work:
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        pictures = os.path.join(work, "pictures")
        os.mkdir(pictures)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        sim = subprocess.Popen([build + "/host/OculatraSim", "--output-dir", pictures,
                                "--save-delay", "100"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        web = subprocess.Popen([build + "/web/OculatraWeb", "--listen", "127.0.0.1:0"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            sim.stdout.readline()
            port = int(re.search(r":(\d+)/", web.stdout.readline()).group(1))
            tool = build + "/tool/OculatraTest"
            off = releases(tool, env, args.releases)

            print("== on the host's channel")
            idle = cpu_seconds(sim.pid)
            time.sleep(2)
            idle = (cpu_seconds(sim.pid) - idle) / 2
            print("  %.1f frames/s" % channel_frames(runtime, args.seconds))

            print("== through OculatraWeb's /live.mjpg")
            viewer = MjpegViewer(port)
            viewer.frame()
            before, started = cpu_seconds(sim.pid), time.monotonic()
            delays = []
            while time.monotonic() - started < args.seconds:
                made, arrived = viewer.frame()
                delays.append((arrived - made) * 1000)
            took = time.monotonic() - started
            used = cpu_seconds(sim.pid) - before - idle * took
            fps = len(delays) / took
            print("  %.1f frames/s; the host's CPU: %.1f %% of a core, %.2f ms a frame"
                  % (fps, 100 * used / took, 1000 * used / max(len(delays), 1)))
            print("  making to arrival: p50 %.1f ms, p99 %.1f ms"
                  % (percentile(delays, 0.5), percentile(delays, 0.99)))

            # A viewer goes on reading while the releases run.
            stop = threading.Event()
            reading = threading.Thread(target=lambda: [viewer.frame() for _ in iter(stop.is_set, True)])
            reading.start()
            on = releases(tool, env, args.releases)
            stop.set()
            reading.join()
            viewer.close()
            print("== release time (OculatraTest, median of %d)" % args.releases)
            print("  live view off %.0f ms, on %.0f ms (%.2fx)" % (off, on, on / off))
        finally:
            for process in (web, sim):
                process.terminate()
                process.wait()
    if args.vcamera:
        real_camera(build, os.path.abspath(args.vcamera), int(args.seconds), args.releases)
    return 0


if __name__ == "__main__":
    sys.exit(main())
