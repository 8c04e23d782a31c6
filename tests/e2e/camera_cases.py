#!/usr/bin/env python3
"""Several cameras of one user on one machine, with the real programs: named
OculatraSim hosts beside the default one, each client reaching its own
through OCULATRA_CAMERA, and nobody else reaching any of them."""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SAVED = "Success, image saved as: "
NOT_RUNNING = "Oculatra is not running\n"
ARGS = None


class Machine:
    """One user's runtime, state and pictures directories, and the hosts started in them."""

    def __init__(self):
        self.temp = tempfile.TemporaryDirectory(prefix="oculatra-cameras-")
        self.root = self.temp.name
        os.chmod(self.root, 0o755)  # another user may look, not enter what is private
        self.runtime = os.path.join(self.root, "runtime")
        self.state = os.path.join(self.root, "state")
        os.mkdir(self.runtime, 0o700)
        os.mkdir(self.state, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, XDG_STATE_HOME=self.state)
        self.env.pop("OCULATRA_CAMERA", None)
        self.hosts = {}

    def pictures(self, camera):
        path = os.path.join(self.root, "pictures-" + (camera or "default"))
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def start(self, camera, *args):
        """A simulated host for `camera` (None: the default camera)."""
        named = ["--name", camera] if camera else []
        host = subprocess.Popen(
            [ARGS.sim, *named, "--output-dir", self.pictures(camera), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
            env=self.env, text=True)
        line = host.stdout.readline()
        if " ready: output directory " not in line:
            host.kill()
            raise AssertionError("OculatraSim %s did not start: %s%s" %
                                 (camera, line, host.stderr.read()))
        self.hosts[camera] = host
        return host

    def stop(self, camera, sig=signal.SIGTERM):
        host = self.hosts.pop(camera)
        host.send_signal(sig)
        _, log = host.communicate(timeout=30)
        return log

    def tool(self, camera, *args):
        env = dict(self.env)
        if camera is not None:
            env["OCULATRA_CAMERA"] = camera
        return subprocess.run([ARGS.tool, *args], cwd=self.root, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)

    def close(self):
        for host in self.hosts.values():
            host.kill()
            host.communicate()
        self.temp.cleanup()


def said(result):
    return result.stdout + result.stderr


def saved_path(result):
    if not result.stdout.startswith(SAVED):
        raise AssertionError("no picture: " + result.stdout + result.stderr)
    return result.stdout[len(SAVED):].rstrip("\n")


class CameraCases(unittest.TestCase):
    def setUp(self):
        self.m = Machine()

    def tearDown(self):
        self.m.close()

    def test_each_client_reaches_its_own_camera_and_the_others_go_on_without_one(self):
        cameras = ["left", "right", "top-2"]
        for camera in cameras + [None]:
            self.m.start(camera, "--filename", "%c_%n", "--save-delay", "50")
        for camera in cameras + [None]:
            with self.subTest(camera=camera):
                for number in (1, 2):
                    path = saved_path(self.m.tool(camera))
                    self.assertEqual(path, os.path.join(
                        self.m.pictures(camera), "%s_%04d.jpg" % (camera or "camera", number)))
        # An empty OCULATRA_CAMERA is the default camera.
        self.assertEqual(os.path.basename(saved_path(self.m.tool(""))), "camera_0003.jpg")
        for camera in cameras + [None]:
            self.assertEqual(len(os.listdir(self.m.pictures(camera))),
                             3 if camera is None else 2, camera)
        # The same name twice is refused, whichever camera it is.
        for camera in ("left", None):
            named = ["--name", camera] if camera else []
            second = subprocess.run([ARGS.sim, *named, "--output-dir", self.m.pictures(camera)],
                                    env=self.m.env, capture_output=True, text=True, timeout=30)
            self.assertEqual(second.returncode, 1, second.stderr)
            self.assertIn("another host is already running", second.stderr)
        # One host killed: its clients find nobody, the others are answered.
        self.m.stop("right", signal.SIGKILL)
        self.assertEqual(said(self.m.tool("right")), NOT_RUNNING)
        for camera in ("left", "top-2", None):
            self.assertTrue(self.m.tool(camera).stdout.startswith(SAVED), camera)
        # Started again under its name: its own numbers go on.
        self.m.start("right", "--filename", "%c_%n")
        self.assertTrue(saved_path(self.m.tool("right")).endswith("/right_0003.jpg"))
        log = self.m.stop("left")
        self.assertIn("OculatraSim@left: ", log)

    def test_names_that_are_no_camera_s_reach_nothing_and_are_refused_at_start(self):
        self.m.start(None)
        self.assertEqual(said(self.m.tool(None, "-q", "-n")),
                         "Output directory: %s\n" % self.m.pictures(None))
        bad = ["Left", "-a", "_a", "a/b", "../x", "a b", "a.b", "x" * 33, "caf\u00e9", "camera"]
        before = sorted(os.listdir(self.m.runtime))
        for name in bad:
            with self.subTest(name=name):
                self.assertEqual(said(self.m.tool(name)), NOT_RUNNING)
                for host in [ARGS.sim] + ([ARGS.host] if ARGS.host else []):
                    start = subprocess.run([host, "--name", name], env=self.m.env,
                                           stdin=subprocess.DEVNULL, capture_output=True,
                                           text=True, timeout=30)
                    self.assertEqual(start.returncode, 2, start.stderr)
                    self.assertIn("--name '%s'" % name, start.stderr)
        # A name of a camera nobody serves: no host, and nothing made for it.
        self.assertEqual(said(self.m.tool("nobody-here")), NOT_RUNNING)
        self.assertEqual(sorted(os.listdir(self.m.runtime)), before)
        self.assertEqual(len(os.listdir(self.m.pictures(None))), 0)
        longest = "a" + "-" * 30 + "z"
        self.m.start(longest)
        self.assertTrue(saved_path(self.m.tool(longest)).startswith(self.m.pictures(longest)))

    def test_releases_of_three_cameras_at_once_each_take_their_own_time(self):
        cameras = ["a", "b", "c"]
        for camera in cameras:
            self.m.start(camera, "--save-delay", "1500")
        results = {}

        def release(camera):
            started = time.monotonic()
            result = self.m.tool(camera)
            results[camera] = (result, time.monotonic() - started)

        threads = [threading.Thread(target=release, args=(c,)) for c in cameras]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        together = time.monotonic() - started
        for camera, (result, _) in results.items():
            self.assertTrue(saved_path(result).startswith(self.m.pictures(camera)), camera)
        # One after the other they would take 4.5 s at the least.
        self.assertLess(together, 4.0, results)

    def test_another_user_reaches_no_camera_by_any_name(self):
        self.m.start("left")
        self.m.start(None)
        # A link planted in the runtime directory (by the user alone: it is
        # private) is no camera's directory either.
        elsewhere = os.path.join(self.m.root, "elsewhere")
        os.mkdir(elsewhere, 0o700)
        os.symlink(elsewhere, os.path.join(self.m.runtime, "Oculatra@planted"))
        self.assertEqual(said(self.m.tool("planted")), NOT_RUNNING)
        refused = subprocess.run([ARGS.sim, "--name", "planted"], env=self.m.env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("not usable", refused.stderr)
        self.assertEqual(os.listdir(elsewhere), [])
        os.chmod(os.path.dirname(ARGS.tool), 0o755)
        for camera in ("left", "", "planted", "../runtime", "nobody"):
            with self.subTest(camera=camera):
                env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": self.m.runtime,
                       "OCULATRA_CAMERA": camera}
                run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", ARGS.tool], env=env, cwd="/",
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=120)
                self.assertEqual(said(run), NOT_RUNNING)
        for camera in ("left", None):
            self.assertEqual(os.listdir(self.m.pictures(camera)), [])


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
