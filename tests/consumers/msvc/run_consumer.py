#!/usr/bin/env python3
"""Runs the consumer linked against OculatraLib.lib against a running
OculatraSim.exe, both through the launcher (wine), and checks its answers."""

import argparse
import shlex
import subprocess
import sys
import time

READY = "OculatraSim ready: output directory "


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--consumer", required=True)
    args = parser.parse_args()
    launcher = shlex.split(args.launcher)

    # The host of the test before may still be ending under the same Wine
    # server (its single-host lock not yet released): tried again a while.
    for attempt in range(20):
        sim = subprocess.Popen(launcher + [args.sim, "--save-delay", "0"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        ready = sim.stdout.readline()
        if ready.startswith(READY):
            break
        why = sim.communicate(timeout=30)[1]
        if "another host is already running" not in why or attempt == 19:
            print("OculatraSim.exe did not start: %r %s" % (ready, why))
            return 1
        time.sleep(0.5)
    try:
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
