#!/usr/bin/env python3
"""Long runs of the real host Oculatra against libgphoto2's patched virtual
camera, driven by the real OculatraTest.

endurance: one webcam run of N releases (default 2,000) with interval 0; the
  host's and its worker's resident size and descriptors every 100 shots, and
  the time per shot beside bench/gphoto2_capture_bench's in the same run.
faults: N single releases (default 500) of RAW+JPEG with the camera unplugged
  during a release and plugged in again at a new port every 50 shots, the
  host killed -9 during a release and started again every 50 shots (25 after
  each replug), and one worker stall; every release must end as a saved
  picture or a library failure. Each release carries its own comment, read
  back from the saved JPEGs: no shot lost (every picture the camera took is
  saved or still on the camera), none saved twice, no RAW under another
  number than its JPEG, none left on the card.

Usage: bench/real_host_soak.py [endurance|faults|both] [--shots N] [--build DIR]"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import real_host  # noqa: E402

# A release whose host is killed before the tool's first call.
COMMENT_LOST = "Error setting comment, error: 1\n"
FAILURES = ("Oculatra is not running\n", "Camera is not connected\n", "Camera is busy\n",
            "Timeout waiting for image to be saved\n")


def usage(pid):
    """(resident kB, open descriptors) of a process."""
    try:
        with open("/proc/%d/status" % pid) as status:
            rss = int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))
        return rss, len(os.listdir("/proc/%d/fd" % pid))
    except (FileNotFoundError, AttributeError):
        return None, None


class Rig:
    """A host with the virtual camera in a directory of its own."""

    def __init__(self, build, prefix, host_args=(), host=None):
        self.build = build
        self.tool = os.path.join(build, "tool", "OculatraTest")
        self.env_host, _ = real_host.prepare_vcamera(
            prefix, os.path.join(build, "host", "OculatraSim"), self.tool)
        self.dir = tempfile.mkdtemp(prefix="oculatra-soak-")
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.pictures = os.path.join(self.dir, "pictures")
        os.mkdir(self.pictures)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=self.dir)
        self.control = os.path.join(self.dir, "vcamera")
        self.settings = {}
        self.host_env = dict(self.env, VCAMERA_CONTROL=self.control, **self.env_host)
        self.host_args = [host or os.path.join(build, "host", "Oculatra"), "--model",
                          real_host.MODEL, "--port", real_host.PORT, "--output-dir",
                          self.pictures, *host_args]
        self.logs = []  # the logs of hosts killed before
        self.start_host()

    def start_host(self):
        self.host = real_host.Host(self.host_args, self.host_env, self.dir)
        self.host.wait_for_log(r"connected: camera")

    def kill_host(self):
        """kill -9, and another host on the same camera, state and pictures."""
        self.host.process.kill()
        self.host.process.wait()
        self.logs.append(self.host.log())
        self.host.stop()
        self.start_host()

    def all_logs(self):
        return "".join(self.logs) + self.host.log()

    def camera(self, **settings):
        self.settings.update(settings)
        with open(self.control, "w") as control:
            for key, value in self.settings.items():
                control.write("%s %d\n" % (key, value))

    def camera_log(self, what):
        try:
            with open(self.control + ".log") as log:
                return [line.split(" ", 1)[1].strip() for line in log if line.startswith(what)]
        except FileNotFoundError:
            return []

    def worker(self):
        return int(re.findall(r"camera worker (\d+) started", self.host.log())[-1])

    def release(self, wait=None, comment=None):
        args = [self.tool] + (["-c", comment] if comment else [])
        tool = subprocess.Popen(args, env=self.env, cwd=self.dir, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        if wait is not None:
            wait()
        out, err = tool.communicate(timeout=90)
        return out, err

    def stop(self):
        self.host.stop()
        subprocess.run(["rm", "-rf", self.dir])


def jpeg_comment(path):
    """The JPEG's comment (its COM segment), as bytes."""
    with open(path, "rb") as picture:
        data = picture.read(1 << 16)
    at = data.find(b"\xff\xfe")
    if at < 0:
        return None
    length = int.from_bytes(data[at + 2:at + 4], "big")
    return data[at + 4:at + 2 + length]


def endurance(build, prefix, shots):
    print("== endurance: %d releases, OculatraTest -w %d -i 0" % (shots, shots))
    rig = Rig(build, prefix)
    try:
        host_pid = rig.host.process.pid
        print("%6s  %12s %8s  %12s %8s" % ("shot", "host rss kB", "fds", "worker rss", "fds"))
        tool = subprocess.Popen([rig.tool, "-w", str(shots), "-i", "0"], env=rig.env, cwd=rig.dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        start = time.monotonic()
        renamed = 0
        for line in tool.stdout:
            found = re.search(r"Taking shot number: (\d+)", line)
            if found and (int(found.group(1)) - 1) % 100 == 0:
                h, w = usage(host_pid), usage(rig.worker())
                print("%6s  %12s %8s  %12s %8s" % (found.group(1), h[0], h[1], w[0], w[1]))
            renamed += "Image renamed 'webcam.jpg'" in line
        errors = tool.stderr.read()
        tool.wait()
        took = time.monotonic() - start
        h, w = usage(host_pid), usage(rig.worker())
        print("%6s  %12s %8s  %12s %8s" % ("end", h[0], h[1], w[0], w[1]))
        time.sleep(0.5)  # the host's log is written in batches
        saved = len(re.findall(r"frame \d+ saved as ", rig.host.log()))
        print("releases saved %d of %d, renamed %d, errors %r" % (saved, shots, renamed, errors))
        if errors:
            print("the host's log ends:\n" + "\n".join(rig.host.log().splitlines()[-15:]))
        print("Oculatra: %.1f ms per shot (release to saved, renamed, next release)" % (
            1000 * took / shots))
    finally:
        rig.stop()
    bench = os.path.join(build, "bench", "gphoto2_capture_bench")
    env = dict(os.environ, **rig.env_host)
    result = subprocess.run([bench, real_host.MODEL, real_host.PORT, "200"], env=env,
                            capture_output=True, text=True)
    print("libgphoto2 alone: %s" % (result.stdout.strip() or result.stderr.strip()))


def faults(build, prefix, shots):
    print("== faults: %d releases, a replug at a new port every 50, a host killed -9 every 50, "
          "one worker stall" % shots)
    rig = Rig(build, prefix, ["--capture-timeout", "5"])
    rig.camera(raw=100)
    outcomes = {}
    replugs = []  # seconds from each replug to the next saved picture
    port = 1
    replugged_at = None
    kills = 0
    try:
        for shot in range(1, shots + 1):
            wait = None
            # The host is killed 0.3 s into this release.
            kill = shot % 50 == 25 and shot != shots // 2 + 25
            if shot % 50 == 0:  # unplugged in the middle of this release
                rig.camera(delay=20)
                wait = lambda: (time.sleep(0.3), rig.camera(port=0, delay=0))  # noqa: E731
            elif shot == shots // 2 + 25:  # the worker stalls during this release
                worker = rig.worker()
                wait = lambda: (time.sleep(0.2), os.kill(worker, signal.SIGSTOP))  # noqa: E731
            if kill:
                tool = subprocess.Popen([rig.tool, "-c", "soak shot %d" % shot], env=rig.env,
                                        cwd=rig.dir, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                time.sleep(0.3)
                rig.kill_host()
                kills += 1
                out, err = tool.communicate(timeout=90)
            else:
                out, err = rig.release(wait, "soak shot %d" % shot)
            if out.startswith("Success, image saved as: "):
                outcome = "saved"
                if replugged_at is not None:
                    replugs.append(time.monotonic() - replugged_at)
                    replugged_at = None
            elif out == "" and (err in FAILURES or (kill and err == COMMENT_LOST)):
                outcome = err.strip()
            else:
                outcome = "UNEXPECTED %r %r" % (out, err)
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if shot % 50 == 0:
                time.sleep(0.5)
                port += 1
                rig.camera(port=port)
                replugged_at = time.monotonic()
            elif outcome != "saved":
                time.sleep(1)  # as a time-lapse would, before its next shot
        # The last downloads and deletes.
        settle = time.monotonic() + 60
        while (len(rig.camera_log("captured ")) != len(rig.camera_log("deleted ")) and
               time.monotonic() < settle):
            time.sleep(0.5)
        # Counted, not matched by name: the virtual camera starts its names
        # again whenever it is opened anew (after a replug, in a new worker).
        taken, deleted = rig.camera_log("captured "), rig.camera_log("deleted ")
        jpegs = [n for n in os.listdir(rig.pictures) if n.endswith(".jpg")]
        comments = [jpeg_comment(os.path.join(rig.pictures, n)) for n in jpegs]
        # Found on the card by a later host, without the comment of its time.
        found = comments.count(None)
        comments = [c for c in comments if c is not None]
        duplicated = len(comments) - len(set(comments))
        numbers = {n.split(".")[0] for n in jpegs}
        split = sum(1 for n in os.listdir(rig.pictures)
                    if n.endswith(".dng") and n.split(".")[0] not in numbers)
        on_camera = len(taken) - len(deleted)
        files = os.listdir(rig.pictures)
        # A file deleted from the camera must be in the directory.
        lost = max(0, len(deleted) - len(files))
        for outcome, count in sorted(outcomes.items()):
            print("%5d  %s" % (count, outcome))
        print("camera took %d files, deleted after saving %d, saved %d, still on the camera %d, "
              "lost %d" % (len(taken), len(deleted), len(files), on_camera, lost))
        print("shots read back by their comment: %d of %d releases, duplicated %d, RAW split "
              "from its JPEG %d; saved from the card by a later host (no comment): %d" % (
                  len(set(comments)), shots, duplicated, split, found))
        print("hosts killed -9 during a release: %d" % kills)
        if replugs:
            print("replug to the next saved picture: longest %.1f s, mean %.1f s (%d replugs)" % (
                max(replugs), sum(replugs) / len(replugs), len(replugs)))
        replaced = len(re.findall(r"worker replaced", rig.all_logs()))
        print("workers replaced: %d" % replaced)
        if lost or duplicated or split or on_camera:  # the evidence, for whoever looks into it
            evidence = tempfile.mkdtemp(prefix="oculatra-soak-evidence-")
            subprocess.run(["cp", "-a", rig.control + ".log", rig.control + ".card", evidence])
            with open(os.path.join(evidence, "host.log"), "w") as log:
                log.write(rig.all_logs())
            print("the host's and the camera's logs are in %s" % evidence)
    finally:
        rig.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("which", nargs="?", default="both", choices=["endurance", "faults", "both"])
    parser.add_argument("--shots", type=int)
    parser.add_argument("--build", default="build")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    prefix = subprocess.run([os.path.join(HERE, "..", "scripts", "build-vcamera.sh")], check=True,
                            capture_output=True, text=True).stdout.strip()
    if args.which in ("endurance", "both"):
        endurance(build, prefix, args.shots or 2000)
    if args.which in ("faults", "both"):
        faults(build, prefix, args.shots or 500)


if __name__ == "__main__":
    main()
