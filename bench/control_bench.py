#!/usr/bin/env python3
"""The camera channel's answer time beside the block's, on one camera, in one
run: OculatraSim, and the real Oculatra on the virtual camera when
--vcamera is given.

describe: one describe request on a connection kept open, N times.
set: a setting by name (the shutter speed, by its label), N times.
block: SetShutterAperture through OculatraLib (Python's ctypes binding, one
  call each, its own connection to the block each time), N times.
Medians and the slowest, and the ratio of each to the block's median.

Usage: bench/control_bench.py [--build DIR] [--vcamera PREFIX] [--count N]"""

import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from oculatra import Camera  # noqa: E402
import real_host  # noqa: E402


def ask(channel, request):
    data = json.dumps(request).encode()
    channel.sendall(struct.pack("<I", len(data)) + data)
    reader = b""
    while len(reader) < 4:
        reader += channel.recv(4 - len(reader))
    (length,) = struct.unpack("<I", reader)
    body = b""
    while len(body) < length:
        body += channel.recv(length - len(body))
    answer = json.loads(body)
    if not answer.get("ok"):
        raise SystemExit("the host refused: %s" % answer)
    return answer


def timed(count, call):
    times = []
    for _ in range(count):
        started = time.perf_counter()
        call()
        times.append((time.perf_counter() - started) * 1000)
    return times


def measure(label, args, env, library, count):
    workdir = tempfile.mkdtemp(prefix="oculatra-control-bench-")
    runtime = os.path.join(workdir, "runtime")
    os.mkdir(runtime, 0o700)
    env = dict(env, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=workdir, HOME=workdir)
    host = subprocess.Popen(args + ["--output-dir", workdir], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        host.stdout.readline()
        channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        channel.connect(os.path.join(runtime, "Oculatra.control"))
        deadline = time.monotonic() + 30
        while True:  # the real host reads the camera's settings once it opened it
            data = json.dumps({"request": "describe"}).encode()
            channel.sendall(struct.pack("<I", len(data)) + data)
            (length,) = struct.unpack("<I", channel.recv(4, socket.MSG_WAITALL))
            answer = json.loads(channel.recv(length, socket.MSG_WAITALL))
            if answer.get("ok"):
                break
            if time.monotonic() > deadline:
                raise SystemExit("%s never described its camera" % label)
            time.sleep(0.2)
        shutter = [s for s in answer["camera"]["settings"] if s["name"] == "shutterspeed"][0]
        labels = [shutter["choices"][shutter["steps"].index(step)] for step in (1, 2)]
        os.environ["XDG_RUNTIME_DIR"] = runtime
        camera = Camera(library)
        flip = iter(range(10 ** 9))
        describe = timed(count, lambda: ask(channel, {"request": "describe"}))
        by_name = timed(count, lambda: ask(channel, {"request": "set", "name": "shutterspeed",
                                                     "value": labels[next(flip) % 2]}))
        block = timed(count, lambda: camera.set_shutter_speed(1 + next(flip) % 2))
        channel.close()
    finally:
        host.terminate()
        host.wait()
    base = statistics.median(block)
    print("%s, %d each:" % (label, count))
    for name, times in (("describe", describe), ("set by name", by_name),
                        ("SetShutterAperture", block)):
        print("  %-20s median %7.3f ms  slowest %7.3f ms  (%.2fx the block's)" % (
            name, statistics.median(times), max(times), statistics.median(times) / base))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--vcamera", help="prefix of the libgphoto2 with the virtual camera")
    parser.add_argument("--count", type=int, default=200)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    library = os.path.join(build, "lib", "libOculatraLib.so.1")
    measure("OculatraSim", [os.path.join(build, "host", "OculatraSim")], dict(os.environ),
            library, args.count)
    if args.vcamera:
        env, _ = real_host.prepare_vcamera(args.vcamera, os.path.join(build, "host", "OculatraSim"),
                                           os.path.join(build, "tool", "OculatraTest"))
        measure("Oculatra on the virtual camera",
                [os.path.join(build, "host", "Oculatra"), "--model", real_host.MODEL, "--port",
                 real_host.PORT], dict(os.environ, **env), library, args.count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
