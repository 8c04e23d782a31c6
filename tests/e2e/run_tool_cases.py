#!/usr/bin/env python3
"""Runs the real OculatraTest against a real OculatraSim, case by case, and
compares standard output, standard error and the exit status exactly (times
of day by pattern). The same cases serve every build: --launcher runs the
programs through an emulator such as wine."""

import argparse
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile

USAGE = [
    "Usage: OculatraTest [-w [<shots>] [-i <interval>]] [-z <zoom>] [-a <aperture>] [-s <shutter>]",
    "\t-w <shots>      run camera as a webcam for <shots> shots",
    "\t                images are saved as webcam.jpg in the current directory",
    "\t-i <interval>   specify the number of seconds between shots when used as a webcam",
    "\t-z <zoom>       zoom the lens, 0 = wide angle",
    "\t-a <aperture>   set the aperture, 0 = widest aperture",
    "\t-s <shutter>    set the shutter speed, 0 = longest shutter speed",
    "\t-c <comment>    set comment to be added to images (max 255 chars)",
    "\t-o <directory>  set the output directory",
    "\t-q              query output directory",
    "\t-n              don't release shutter",
]
READY = "OculatraSim ready: output directory "
SLEEP = r"\d\d:\d\d:\d\d: Sleeping for \d+ secs before next shot"


def expand(value, names):
    if isinstance(value, dict):
        text, count = value["repeat"]
        return text * count
    for key, replacement in names.items():
        value = value.replace("{" + key + "}", replacement)
    return value


def line_patterns(lines, names):
    patterns = []
    for line in lines:
        if line == "{usage}":
            patterns += [re.escape(u) for u in USAGE]
        elif line == "{optional-sleep}":
            patterns.append(None)
        else:
            parts = expand(line, names).split("{T}")
            patterns.append(r"\d\d:\d\d:\d\d".join(re.escape(p) for p in parts))
    return patterns


def matches(text, patterns):
    """True when the lines of `text` match `patterns`; None stands for an
    optional sleeping line."""
    lines = text.split("\n")
    if lines[-1] != "":
        return False  # every line ends with a newline
    lines = lines[:-1]
    i = 0
    for pattern in patterns:
        if pattern is None:
            if i < len(lines) and re.fullmatch(SLEEP, lines[i]):
                i += 1
            continue
        if i >= len(lines) or not re.fullmatch(pattern, lines[i]):
            return False
        i += 1
    return i == len(lines)


class Sim:
    def __init__(self, command, args, env):
        self.process = subprocess.Popen(command + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        env=env, text=True, errors="replace")
        line = self.process.stdout.readline()
        if not line.startswith(READY):
            self.stop()
            raise RuntimeError("OculatraSim did not start: " + line + self.process.stderr.read())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def run_case(case, options):
    with tempfile.TemporaryDirectory(prefix="oculatra-e2e-") as root:
        runtime = os.path.join(root, "runtime")
        work = os.path.join(root, "work")
        pictures = os.path.join(root, "pictures")
        for d in (runtime, work, pictures):
            os.mkdir(d, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        env.update(json.loads(options.env or "{}"))
        names = {"pictures": options.path_of(pictures), "work": options.path_of(work),
                 "sep": options.sep}
        launcher = shlex.split(options.launcher)
        sim = None
        if case["sim"] is not None:
            sim = Sim(launcher + [options.sim], case["sim"] + ["--output-dir", names["pictures"]], env)
        try:
            args = [expand(a, names) for a in case["args"]]
            result = subprocess.run(launcher + shlex.split(options.tool_launcher) + [options.tool] + args,
                                    cwd=work, env=env,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        finally:
            if sim:
                sim.stop()
        out = result.stdout.decode("latin-1").replace("\r\n", "\n")
        err = result.stderr.decode("latin-1").replace("\r\n", "\n")
        problems = []
        if result.returncode != case["exit"]:
            problems.append("exit status %d, expected %d" % (result.returncode, case["exit"]))
        if not matches(out, line_patterns(case["out"], names)):
            problems.append("standard output:\n" + out)
        if not matches(err, line_patterns(case["err"], names)):
            problems.append("standard error:\n" + err)
        for name in case.get("files", []):
            path = os.path.join(work, name)
            if not os.path.isfile(path) or open(path, "rb").read(2) != b"\xff\xd8":
                problems.append("no JPEG file " + name)
        for name in case.get("absent", []):
            local = expand(name, dict(names, pictures=pictures, sep=os.sep))
            if os.path.exists(os.path.join(work, local)):
                problems.append("file should not exist: " + local)
        return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("--launcher", default="", help="runs both programs, e.g. wine")
    parser.add_argument("--tool-launcher", default="", help="runs OculatraTest only, e.g. valgrind")
    parser.add_argument("--env", default="", help="JSON object of extra environment variables")
    parser.add_argument("--path-style", choices=["posix", "windows"], default="posix")
    options = parser.parse_args()
    # The programs run in a directory of their own: make every path absolute.
    options.tool = os.path.abspath(options.tool)
    options.sim = os.path.abspath(options.sim)
    launcher = shlex.split(options.launcher)
    if launcher and os.path.exists(launcher[0]):
        launcher[0] = os.path.abspath(launcher[0])
    options.launcher = shlex.join(launcher)
    if options.path_style == "windows":
        options.path_of = lambda p: "Z:" + p.replace("/", "\\")
        options.sep = "\\"
    else:
        options.path_of = lambda p: p
        options.sep = "/"
    with open(options.cases) as f:
        cases = json.load(f)
    passed = failed = 0
    for case in cases:
        problems = run_case(case, options)
        lost_text = len(problems) == 1 and problems[0] in ("standard error:\n", "standard output:\n")
        if problems and options.launcher and lost_text:
            # 64-bit Wine now and then loses the whole of a short-lived console
            # program's output (its exit status still right): run it once more.
            print("again %s (nothing came on %s under %s)" % (
                case["name"], problems[0].split(":")[0], options.launcher))
            problems = run_case(case, options)
        if problems:
            failed += 1
            print("FAIL %s\n  %s" % (case["name"], "\n  ".join(problems)))
        else:
            passed += 1
            print("ok   %s" % case["name"])
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
