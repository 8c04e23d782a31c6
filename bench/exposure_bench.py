#!/usr/bin/env python3
"""Exposure programs on one camera, in one run: OculatraSim, and the real
Oculatra on the virtual camera when --vcamera is given.

bulb: a bulb of 2, 10 and 30 s through the camera channel; for each, how
  long the request took until its picture was saved and, on the virtual
  camera, how long the camera's shutter was open (its own log, "bulb MS").
bracket: a bracket of 5 shots a stop apart, against what a script does by
  hand: five times a shutter speed set by name and a release through
  OculatraLib. Each the median of --rounds.

Usage: bench/exposure_bench.py [--build DIR] [--vcamera PREFIX] [--rounds N]
  [--bulbs 2,10,30]"""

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


class Channel:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(300)
        self.sock.connect(path)

    def ask(self, **request):
        data = json.dumps(request).encode()
        self.sock.sendall(struct.pack("<I", len(data)) + data)
        (length,) = struct.unpack("<I", self.sock.recv(4, socket.MSG_WAITALL))
        return json.loads(self.sock.recv(length, socket.MSG_WAITALL))


def held_ms(control):
    try:
        with open(control + ".log") as log:
            lines = [line.split() for line in log]
    except FileNotFoundError:
        return []
    return [int(words[1]) for words in lines if words[:1] == ["bulb"] and words[1] != "open"]


def measure(label, args, env, library, rounds, bulbs):
    workdir = tempfile.mkdtemp(prefix="oculatra-exposure-bench-")
    runtime = os.path.join(workdir, "runtime")
    os.mkdir(runtime, 0o700)
    control = os.path.join(workdir, "control")
    env = dict(env, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=workdir, HOME=workdir,
               VCAMERA_CONTROL=control)
    host = subprocess.Popen(args + ["--output-dir", workdir], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        host.stdout.readline()
        channel = Channel(os.path.join(runtime, "Oculatra.control"))
        deadline = time.monotonic() + 30
        while not channel.ask(request="describe").get("ok"):
            if time.monotonic() > deadline:
                raise SystemExit("%s never described its camera" % label)
            time.sleep(0.2)
        camera = channel.ask(request="describe")["camera"]
        shutter = [s for s in camera["settings"] if s["name"] == "shutterspeed"][0]
        # The middle of the speeds, so that a stop either side is there.
        speeds = [shutter["choices"][shutter["steps"].index(step)]
                  for step in range(len(shutter["steps"]))]
        middle = speeds[len(speeds) // 2]
        if not channel.ask(request="set", name="shutterspeed", value=middle).get("ok"):
            raise SystemExit("%s refused the shutter speed %s" % (label, middle))
        print("%s:" % label)
        for seconds in bulbs:
            before = len(held_ms(control))
            started = time.perf_counter()
            answer = channel.ask(request="bulb", seconds=seconds)
            took = time.perf_counter() - started
            if not answer.get("ok"):
                raise SystemExit("%s: bulb of %s s: %s" % (label, seconds, answer))
            held = held_ms(control)[before:]
            opened = (" shutter open %.3f s (%+.0f ms)" % (held[0] / 1000, held[0] - seconds * 1000)
                      if held else "")
            print("  bulb %4g s: saved after %7.3f s (%+.0f ms)%s" % (
                seconds, took, (took - seconds) * 1000, opened))
        bracket = []
        for _ in range(rounds):
            started = time.perf_counter()
            answer = channel.ask(request="bracket", count=5, ev=1)
            bracket.append(time.perf_counter() - started)
            if not answer.get("ok"):
                raise SystemExit("%s: bracket: %s" % (label, answer))
        plan = [speeds[speeds.index(middle) + k] for k in (2, 1, 0, -1, -2)]  # shortest first
        os.environ["XDG_RUNTIME_DIR"] = runtime
        lib = Camera(library)
        singles = []
        for _ in range(rounds):
            started = time.perf_counter()
            for speed in plan:
                if not channel.ask(request="set", name="shutterspeed", value=speed).get("ok"):
                    raise SystemExit("%s refused the shutter speed %s" % (label, speed))
                lib.release_shutter()
            singles.append(time.perf_counter() - started)
        channel.ask(request="set", name="shutterspeed", value=middle)
        b, s = statistics.median(bracket), statistics.median(singles)
        print("  bracket of 5: %.3f s; five releases by hand: %.3f s (the bracket %.2fx of it)" % (
            b, s, b / s))
    finally:
        host.terminate()
        host.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--vcamera", help="prefix of the libgphoto2 with the virtual camera")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bulbs", default="2,10,30")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    library = os.path.join(build, "lib", "libOculatraLib.so.1")
    bulbs = [float(b) for b in args.bulbs.split(",")]
    measure("OculatraSim", [os.path.join(build, "host", "OculatraSim")], dict(os.environ),
            library, args.rounds, bulbs)
    if args.vcamera:
        env, _ = real_host.prepare_vcamera(args.vcamera, os.path.join(build, "host", "OculatraSim"),
                                           os.path.join(build, "tool", "OculatraTest"))
        measure("Oculatra on the virtual camera",
                [os.path.join(build, "host", "Oculatra"), "--model", real_host.MODEL, "--port",
                 real_host.PORT], dict(os.environ, **env), library, args.rounds, bulbs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
