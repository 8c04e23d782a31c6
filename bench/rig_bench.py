#!/usr/bin/env python3
"""A rig of 16 cameras on 4 machines (network namespaces on a bridge, one
machine behind a link of 20 ms +/- 10 ms each way), each machine an
OculatraWeb with 4 named OculatraSim hosts, the broker and OculatraRig on this
machine. Root only.

skew: N rounds fired at `--at +1`, and N fired at once; the spread of the
  instants the nodes called each camera's release (fired_at, all on this
  machine's one clock), p50 / p99 / max.
rate: rounds a minute fired at once, each saved by all 16.
cost: CPU of the broker and of each node (its OculatraWeb and hosts) per round.
gather: one round's 16 files fetched by `OculatraRig gather` (one connection a
  node at a time, each file checked and synced) beside curl fetching the same
  URLs from the same servers, 4 at a time; both into memory-backed files, so
  that the sync of each file costs nothing and the fetching is compared.

Usage: sudo bench/rig_bench.py [--build DIR] [--rounds N]"""

import argparse
import json
import os
import shutil
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import emulated_network  # noqa: E402
import rig_cases  # noqa: E402
from idle_cpu import cpu_by_task, family  # noqa: E402

CAMERAS = ("c1", "c2", "c3", "c4")


def percentiles(values):
    ordered = sorted(values)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return "p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms" % (statistics.median(ordered), p99,
                                                        ordered[-1])


def gathers(base, token, folder, tries=5):
    """The best of `tries` gathers of a fresh round into empty folders, by
    OculatraRig and by curl, in seconds, and the round's megabytes."""
    manifest_path = os.path.join(folder, "gather-round.json")
    run = subprocess.run(base + ["release", "--expect", "16", "--manifest", manifest_path],
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise SystemExit("the gathered round failed: " + run.stdout + run.stderr)
    with open(manifest_path) as f:
        manifest = json.load(f)
    with open(token) as f:
        secret = f.read().strip()
    urls, megabytes = [], 0.0
    for camera in manifest["cameras"]:
        for entry in camera["files"]:
            urls.append(camera["web"] + "pictures/" + entry["ref"] + "?camera=" + camera["camera"])
            megabytes += entry["bytes"] / 1e6
    rig_best = curl_best = float("inf")
    for attempt in range(tries):
        into = os.path.join(tempfile.mkdtemp(dir="/dev/shm"), "gathered")
        started = time.monotonic()
        run = subprocess.run(base + ["--token-file", token, "gather", "--round",
                                     str(manifest["round"]), "--to", into],
                             capture_output=True, text=True, timeout=120)
        rig_best = min(rig_best, time.monotonic() - started)
        if run.returncode != 0:
            raise SystemExit("a gather failed: " + run.stdout + run.stderr)
        shutil.rmtree(os.path.dirname(into))
        into = tempfile.mkdtemp(dir="/dev/shm")
        command = ["curl", "-sSf", "-Z", "--parallel-max", "4", "-H",
                   "Authorization: Bearer " + secret]
        for index, url in enumerate(urls):
            command += [url, "-o", os.path.join(into, "%d.jpg" % index)]
        started = time.monotonic()
        subprocess.run(command, check=True, timeout=120)
        curl_best = min(curl_best, time.monotonic() - started)
        shutil.rmtree(into)
    return rig_best, curl_best, megabytes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rounds", type=int, default=50)
    args = parser.parse_args()
    if not emulated_network.available() or shutil.which("curl") is None:
        raise SystemExit("needs root, ip, vde's wirefilter and curl")
    build = os.path.abspath(args.build)

    class Paths:
        web = os.path.join(build, "web", "OculatraWeb")
        sim = os.path.join(build, "host", "OculatraSim")
        rig = os.path.join(build, "rig", "OculatraRig")
        mosquitto = "/usr/sbin/mosquitto"

    rig_cases.ARGS = Paths
    temp = tempfile.TemporaryDirectory(prefix="oculatra-rig-bench-")
    network = emulated_network.Network()
    nodes, broker = [], None
    try:
        names = ["m%d" % i for i in range(1, 5)]
        broker = rig_cases.Broker(temp.name, listen=network.address, nodes=names)
        token = os.path.join(temp.name, "token")
        with open(token, "w") as f:
            f.write(rig_cases.TOKEN + "\n")
        os.chmod(token, 0o600)
        for i, name in enumerate(names):
            namespace, address = network.add_host("20+10" if i == 3 else None)
            root = os.path.join(temp.name, name)
            os.makedirs(root)
            nodes.append(rig_cases.Node(root, broker, token_file=token, node=name,
                                        namespace=namespace, address=address, cameras=CAMERAS))
        secret = os.path.join(temp.name, "secret")
        with open(secret, "w") as f:
            f.write(rig_cases.SECRET + "\n")
        os.chmod(secret, 0o600)
        base = [Paths.rig, "--mqtt", "mqtt://%s:%d" % (network.address, broker.port), "--rig",
                rig_cases.RIG, "--mqtt-password-file", secret]
        deadline = time.monotonic() + 60
        while True:
            status = subprocess.run(base + ["status"], capture_output=True, text=True)
            if status.stdout.count("\tready\t") == 16:
                break
            if time.monotonic() > deadline:
                raise SystemExit("the cameras never came ready: " + status.stdout)
            time.sleep(0.5)

        pids = [p for node in nodes for p in family(node.process.pid)] + \
               [p for node in nodes for host in node.hosts for p in family(host.pid)]

        def rounds(extra):
            skews, started = [], time.monotonic()
            cpu_before = sum(cpu_by_task(pids).values())
            broker_before = sum(cpu_by_task([broker.process.pid]).values())
            for _ in range(args.rounds):
                run = subprocess.run(base + ["release", "--expect", "16", *extra],
                                     capture_output=True, text=True, timeout=120)
                found = re.search(r"^skew\t([0-9.]+) ms across 16 cameras$", run.stdout, re.M)
                if run.returncode != 0 or not found:
                    raise SystemExit("a round failed: " + run.stdout + run.stderr)
                skews.append(float(found.group(1)))
            took = time.monotonic() - started
            node_cpu = (sum(cpu_by_task(pids).values()) - cpu_before) / args.rounds / 4
            broker_cpu = (sum(cpu_by_task([broker.process.pid]).values()) - broker_before) / \
                args.rounds
            return skews, took, node_cpu, broker_cpu

        at_skews, _, at_node, at_broker = rounds(["--at", "+1"])
        now_skews, took, now_node, now_broker = rounds([])
        gather_rig, gather_curl, megabytes = gathers(base, token, temp.name)
        print("16 cameras on 4 machines (one behind 20 ms +/- 10 ms), %d rounds each:" %
              args.rounds)
        print("  fired at --at +1:  skew %s" % percentiles(at_skews))
        print("  fired at once:     skew %s" % percentiles(now_skews))
        print("  rounds a minute at once: %.1f (each saved by all 16, OculatraRig started"
              " anew for each)" % (args.rounds * 60 / took))
        print("  CPU per round: broker %.1f ms, each node (web and its 4 hosts) %.1f ms at"
              " --at, %.1f ms at once" % (1000 * (at_broker + now_broker) / 2, 1000 * at_node,
                                          1000 * now_node))
        print("  gather of one round (%.2f MB in 16 files): OculatraRig %.1f MB/s (%.0f ms),"
              " curl %.1f MB/s (%.0f ms); ratio %.2f" % (
                  megabytes, megabytes / gather_rig, 1000 * gather_rig, megabytes / gather_curl,
                  1000 * gather_curl, gather_curl / gather_rig))
    finally:
        for node in nodes:
            if node.process.poll() is None:
                node.stop()
        if broker is not None:
            broker.stop()
        network.close()
        temp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
