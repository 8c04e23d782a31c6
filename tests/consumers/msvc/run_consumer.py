#!/usr/bin/env python3
"""Runs the consumer linked against OculatraLib.lib against a running
OculatraSim.exe, both through the launcher (wine), and checks its answers."""

import argparse
import shlex
import subprocess
import sys

READY = "OculatraSim ready: output directory "


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--consumer", required=True)
    args = parser.parse_args()
    launcher = shlex.split(args.launcher)

    sim = subprocess.Popen(launcher + [args.sim, "--save-delay", "0"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
    try:
        ready = sim.stdout.readline()
        if not ready.startswith(READY):
            print("OculatraSim.exe did not start: %r" % ready)
            return 1
        directory = ready[len(READY):].rstrip("\r\n")
        run = subprocess.run(launcher + [args.consumer], capture_output=True, text=True,
                             timeout=120)
        expected = "PingCamera: 0\nGetOutputPath: 0 %s\n" % directory
        got = run.stdout.replace("\r\n", "\n")
        print(got, end="")
        if run.returncode != 0 or got != expected:
            print("expected exit 0 and:\n%s" % expected)
            return 1
        return 0
    finally:
        sim.terminate()
        sim.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
