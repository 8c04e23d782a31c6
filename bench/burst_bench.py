#!/usr/bin/env python3
"""Bursts of shots taken on the camera body (300, 1,000 and 3,000), against
libgphoto2's patched virtual camera, for this build's Oculatra and, with
--old, an earlier build, in one run: the time until every shot is saved and
deleted from the camera, the host's CPU time, and the bytes the host wrote
(its state files and its log: the pictures are written by its worker).

Usage: bench/burst_bench.py [--build DIR] [--old PATH] [--sizes 300,1000,3000]"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import real_host_soak  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def written_bytes(pid):
    with open("/proc/%d/io" % pid) as io:
        return int(next(line for line in io if line.startswith("wchar:")).split()[1])


def burst(name, host, build, prefix, shots):
    rig = real_host_soak.Rig(build, prefix, host=host)
    try:
        pid = rig.host.process.pid
        cpu, wrote = cpu_seconds(pid), written_bytes(pid)
        start = time.monotonic()
        rig.camera(body=shots)
        deadline = start + max(120, shots / 10)
        while len(rig.camera_log("deleted ")) < shots and time.monotonic() < deadline:
            time.sleep(0.1)
        took = time.monotonic() - start
        deleted = len(rig.camera_log("deleted "))
        saved = len(os.listdir(rig.pictures))
        print("burst %5d  %-10s %6.1f s  host CPU %5.1f s  host wrote %7.1f MB  "
              "(%d saved, %d deleted)" % (
                  shots, name, took, cpu_seconds(pid) - cpu,
                  (written_bytes(pid) - wrote) / 1e6, saved, deleted))
    finally:
        rig.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--old", help="an earlier build of Oculatra, measured beside this one")
    parser.add_argument("--sizes", default="300,1000,3000")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    prefix = subprocess.run([os.path.join(HERE, "..", "scripts", "build-vcamera.sh")], check=True,
                            capture_output=True, text=True).stdout.strip()
    hosts = [("this build", os.path.join(build, "host", "Oculatra"))]
    if args.old:
        hosts.append(("--old", os.path.abspath(args.old)))
    for shots in (int(size) for size in args.sizes.split(",")):
        for name, host in hosts:
            burst(name, host, build, prefix, shots)


if __name__ == "__main__":
    main()
