#!/usr/bin/env python3
"""Picture names and the program run after each shot, with the real
OculatraTest against a real OculatraSim (and the real Oculatra's refusals at
start, where it is built)."""

import argparse
import datetime
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

READY = "OculatraSim ready: output directory "
SAVED = "Success, image saved as: "
ARGS = None


class Env:
    """A private runtime, state, work and pictures directory for one case."""

    def __init__(self):
        self.temp = tempfile.TemporaryDirectory(prefix="oculatra-naming-")
        root = self.temp.name
        self.runtime, self.state, self.work, self.pictures = (
            os.path.join(root, d) for d in ("runtime", "state", "work", "pictures"))
        for d in (self.runtime, self.state, self.work, self.pictures):
            os.mkdir(d, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, XDG_STATE_HOME=self.state)
        self.sim = None

    def script(self, name, body):
        path = os.path.join(self.temp.name, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def start_sim(self, *args):
        self.sim = subprocess.Popen(
            [ARGS.sim, "--output-dir", self.pictures, "--save-delay", "100", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
            env=self.env, text=True)
        line = self.sim.stdout.readline()
        if not line.startswith(READY):
            self.sim.kill()
            raise AssertionError("OculatraSim did not start: " + line + self.sim.stderr.read())

    def stop_sim(self):
        """Stops the simulator; returns its log."""
        self.sim.send_signal(signal.SIGTERM)
        _, err = self.sim.communicate(timeout=30)
        self.sim = None
        return err

    def tool(self, *args):
        return subprocess.run([ARGS.tool, *args], cwd=self.work, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)

    def close(self):
        if self.sim is not None:
            self.sim.kill()
            self.sim.communicate()
        self.temp.cleanup()


def text_of(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def wait_for(check, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return False


class NamingCases(unittest.TestCase):
    def setUp(self):
        self.e = Env()

    def tearDown(self):
        self.e.close()

    def test_dated_folders_are_reported_as_saved(self):
        self.e.start_sim("--filename", "%Y-%m-%d/%f_%n")
        days = {datetime.date.today().isoformat()}
        first = self.e.tool()
        second = self.e.tool("-c", "second")
        days.add(datetime.date.today().isoformat())
        self.e.stop_sim()
        for result, number in ((first, 1), (second, 2)):
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.startswith(SAVED), result.stdout)
            path = result.stdout[len(SAVED):].rstrip("\n")
            folder, name = os.path.split(path)
            self.assertEqual(os.path.dirname(folder), self.e.pictures)
            self.assertIn(os.path.basename(folder), days)
            self.assertEqual(name, "SIM_%04d_%04d.jpg" % (number, number))
            with open(path, "rb") as f:
                self.assertEqual(f.read(2), b"\xff\xd8")
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)

    def test_numbers_go_on_after_a_restart_under_folders(self):
        self.e.start_sim("--filename", "day/%n")
        self.assertTrue(self.e.tool().stdout.endswith("/day/0001.jpg\n"))
        self.e.stop_sim()
        os.rename(os.path.join(self.e.pictures, "day"), os.path.join(self.e.pictures, "old"))
        self.e.start_sim("--filename", "day/%n")
        result = self.e.tool()
        self.e.stop_sim()
        self.assertEqual(result.stdout, SAVED + os.path.join(self.e.pictures, "day", "0002.jpg") + "\n")

    def test_a_webcam_run_with_folders_still_ends_with_webcam_jpg(self):
        self.e.start_sim("--filename", "%Y/%m/cam_%n")
        result = self.e.tool("-w", "2", "-i", "0")
        self.e.stop_sim()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(self.e.work, "webcam.jpg"), "rb") as f:
            self.assertEqual(f.read(2), b"\xff\xd8")

    def test_the_program_gets_the_paths_and_environment_and_its_output_is_logged(self):
        record = os.path.join(self.e.temp.name, "record")
        hook = self.e.script("after shot", 'printf "%%s|%%s|%%s\\n" "$OCULATRA_SHOT" '
                             '"$OCULATRA_SOURCE" "$*" >> "%s"\necho "uploaded $1"\n' % record)
        self.e.start_sim("--on-saved", hook, "--filename", "pic %n")
        paths = [self.e.tool().stdout[len(SAVED):].rstrip("\n") for _ in range(2)]
        self.assertTrue(wait_for(lambda: text_of(record).count("\n") == 2))
        log = self.e.stop_sim()
        self.assertEqual(paths, [os.path.join(self.e.pictures, "pic 000%d.jpg" % n) for n in (1, 2)])
        with open(record) as f:
            self.assertEqual(f.read(), "1|release|%s\n2|release|%s\n" % tuple(paths))
        self.assertIn("OculatraSim: after shot: uploaded " + paths[0] + "\n", log)

    def test_a_slow_program_leaves_releases_as_fast_and_all_its_runs_happen_in_order(self):
        record = os.path.join(self.e.temp.name, "record")
        hook = self.e.script("slow", 'sleep 1.5\necho "$OCULATRA_SHOT" >> "%s"\n' % record)
        self.e.start_sim("--on-saved", hook)
        start = time.monotonic()
        for _ in range(3):
            self.assertTrue(self.e.tool().stdout.startswith(SAVED))
        releases = time.monotonic() - start
        # One run alone takes 1.5 s: three releases that waited for it could not be this fast.
        self.assertLess(releases, 1.5 * 3, "the releases waited for the program")
        self.assertTrue(wait_for(lambda: text_of(record) == "1\n2\n3\n"))
        self.e.stop_sim()

    def test_the_copy_example_copies_each_shot(self):
        copies = os.path.join(self.e.temp.name, "copies")
        self.e.env["OCULATRA_COPY_TO"] = copies
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "examples", "on-saved-copy")
        self.e.start_sim("--on-saved", example)
        self.assertTrue(self.e.tool().stdout.startswith(SAVED))
        copy = os.path.join(copies, "IMG_0001.jpg")
        self.assertTrue(wait_for(lambda: os.path.exists(copy)))
        log = self.e.stop_sim()
        with open(copy, "rb") as a, open(os.path.join(self.e.pictures, "IMG_0001.jpg"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertIn("on-saved-copy: shot 1 copied to " + copies, log)

    def test_what_cannot_be_used_is_refused_at_start(self):
        plain = os.path.join(self.e.temp.name, "plain")
        with open(plain, "w") as f:
            f.write("not a program")
        hosts = [ARGS.sim] + ([ARGS.host] if ARGS.host else [])
        cases = [(["--on-saved", "/no/such/program"], 1, "--on-saved: '/no/such/program' does not exist"),
                 (["--on-saved", plain], 1, "--on-saved: '%s' is not an executable file" % plain),
                 (["--filename", "a/../%n"], 2, "--filename 'a/../%n': '..'"),
                 (["--filename", "IMG_%q"], 2, "--filename 'IMG_%q': unknown code '%q'"),
                 (["--filename", "/abs"], 2, "--filename '/abs': it begins with '/'"),
                 (["--on-saved-timeout", "0"], 2, "--on-saved-timeout takes seconds")]
        for host in hosts:
            for args, status, message in cases:
                with self.subTest(host=os.path.basename(host), args=args):
                    result = subprocess.run([host, "--output-dir", self.e.pictures, *args],
                                            env=self.e.env, stdin=subprocess.DEVNULL,
                                            capture_output=True, text=True, timeout=30)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertNotIn("ready", result.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--host", help="the real host Oculatra, where it is built")
    ARGS, rest = parser.parse_known_args()
    for name in ("sim", "tool", "host"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
