#!/usr/bin/env python3
"""The camera channel beside the block, against a real OculatraSim: the
camera described in its own words and set by name, agreeing with the block's
step numbers both ways; refusals; watchers told of changes; hostile messages
answered with errors on a connection kept; nobody else let in."""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
SAVED = "Success, image saved as: "


class Channel:
    """One connection to the camera channel: 4-byte little-endian length, JSON."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)

    def send_raw(self, data, length=None):
        self.sock.sendall(struct.pack("<I", len(data) if length is None else length) + data)

    def read(self):
        head = self.exactly(4)
        return json.loads(self.exactly(struct.unpack("<I", head)[0]))

    def exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise EOFError("the host closed the channel")
            data += chunk
        return data

    def ask(self, **request):
        self.send_raw(json.dumps(request).encode())
        return self.read()

    def close(self):
        self.sock.close()


def setting(camera, name):
    [found] = [s for s in camera["settings"] if s["name"] == name]
    return found


class Host:
    """An OculatraSim with its own runtime, state and pictures directories."""

    def __init__(self, *args):
        self.temp = tempfile.TemporaryDirectory(prefix="oculatra-control-")
        root = self.temp.name
        os.chmod(root, 0o755)
        self.runtime = os.path.join(root, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.pictures = os.path.join(root, "pictures")
        os.mkdir(self.pictures)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, XDG_STATE_HOME=root)
        self.env.pop("OCULATRA_CAMERA", None)
        self.process = subprocess.Popen([ARGS.sim, "--output-dir", self.pictures, "--save-delay",
                                         "50", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self.env, text=True)
        line = self.process.stdout.readline()
        if " ready: " not in line:
            self.process.kill()  # what started of it does not outlive the case
            _, log = self.process.communicate()
            self.temp.cleanup()
            raise AssertionError(line + log)
        self.path = os.path.join(self.runtime, "Oculatra.control")
        self.channels = []

    def channel(self):
        channel = Channel(self.path)
        self.channels.append(channel)
        return channel

    def tool(self, *args):
        return subprocess.run([ARGS.tool, *args], capture_output=True, text=True, env=self.env,
                              timeout=60)

    def stop(self):
        for channel in self.channels:
            channel.close()
        self.process.terminate()
        _, log = self.process.communicate(timeout=30)
        self.temp.cleanup()
        return log


class WithHost(unittest.TestCase):
    host_args = ()

    def setUp(self):
        self.host = Host(*self.host_args)

    def tearDown(self):
        self.host.stop()


class DescribeAndSet(WithHost):
    host_args = ("--battery", "50", "--card-size", "1")

    def test_the_description_says_what_the_camera_is(self):
        answer = self.host.channel().ask(request="describe", id=7)
        self.assertEqual((answer["ok"], answer["id"]), (True, 7))
        camera = answer["camera"]
        self.assertEqual((camera["model"], camera["serial"]), ("OculatraSim", "0"))
        self.assertTrue(camera["lens"])
        self.assertEqual(camera["battery"], {"percent": 50, "level": "50%"})
        [card] = camera["storages"]
        self.assertEqual(card["free_bytes"], 1 << 20)
        self.assertGreater(card["shots_left"], 0)
        names = [s["name"] for s in camera["settings"]]
        for name in ("shutterspeed", "f-number", "zoom", "iso", "whitebalance",
                     "exposurecompensation", "imageformat", "focusmode"):
            self.assertIn(name, names)
        shutter = setting(camera, "shutterspeed")
        self.assertEqual((shutter["kind"], shutter["value"], shutter["step"]), ("choice", "30", 0))
        self.assertEqual(len(shutter["steps"]), len(shutter["choices"]))
        self.assertEqual(setting(camera, "imageformat")["choices"], ["JPEG", "RAW", "RAW+JPEG"])
        self.assertTrue(setting(camera, "serialnumber")["read_only"])

    def test_steps_and_labels_agree_both_ways(self):
        channel = self.host.channel()
        camera = channel.ask(request="describe")["camera"]
        shutter, aperture = setting(camera, "shutterspeed"), setting(camera, "f-number")
        # By step through the block: the label of that step.
        for step in (3, 12):
            run = self.host.tool("-s", str(step), "-a", "4", "-n")
            self.assertEqual(run.returncode, 0, run.stderr)
            camera = channel.ask(request="describe")["camera"]
            self.assertEqual(setting(camera, "shutterspeed")["value"],
                             shutter["choices"][shutter["steps"].index(step)])
            self.assertEqual(setting(camera, "f-number")["value"],
                             aperture["choices"][aperture["steps"].index(4)])
        # By label through the channel: the picture shows that step.
        answer = channel.ask(request="set", name="shutterspeed", value="1/500")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(setting(answer["camera"], "shutterspeed")["step"],
                         shutter["steps"][shutter["choices"].index("1/500")])
        answer = channel.ask(request="set", name="zoom", value=4)
        self.assertEqual(setting(answer["camera"], "zoom")["step"], 4)

    def test_refusals_say_why(self):
        channel = self.host.channel()
        cases = [
            ({"name": "flash", "value": "on"}, "no setting named flash"),
            ({"name": "iso", "value": "150"}, "'150' is not one of iso's choices"),
            ({"name": "zoom", "value": "11"}, "'11' is not in zoom's range, 0 to 10 in steps of 1"),
            ({"name": "zoom", "value": "2.5"}, "'2.5' is not in zoom's range, 0 to 10 in steps of 1"),
            ({"name": "serialnumber", "value": "1"}, "serialnumber is read-only"),
            ({"name": "iso", "value": "100\n"}, "iso takes no control characters"),
            ({"name": "iso"}, 'set takes "name" and "value"'),
            ({"name": "iso", "value": [100]}, "a setting's value is a string or a number"),
        ]
        for request, why in cases:
            with self.subTest(request=request):
                self.assertEqual(channel.ask(request="set", **request),
                                 {"ok": False, "error": why})
        answer = channel.ask(request="set", name="iso", value="400")
        self.assertEqual(setting(answer["camera"], "iso")["value"], "400")

    def test_each_shot_drains_the_battery_and_fills_the_card(self):
        channel = self.host.channel()
        before = channel.ask(request="describe")["camera"]
        for _ in range(10):
            run = self.host.tool()
            self.assertIn(SAVED, run.stdout, run.stderr)
        after = channel.ask(request="describe")["camera"]
        self.assertEqual(after["battery"]["percent"], 49)
        self.assertLess(after["storages"][0]["free_bytes"], before["storages"][0]["free_bytes"])


class Watching(WithHost):
    def test_a_watcher_is_told_of_each_change_at_most_twice_a_second(self):
        watcher = self.host.channel()
        self.assertEqual(watcher.ask(request="watch"), {"ok": True, "watching": True})
        other = self.host.channel()
        started = time.monotonic()
        other.ask(request="set", name="iso", value="800")
        event = watcher.read()
        self.assertEqual(event["event"], "changed")
        self.assertEqual(setting(event["camera"], "iso")["value"], "800")
        # Three changes at once: told together, no sooner than half a second on.
        told = time.monotonic()
        for value in ("100", "200", "1600"):
            other.ask(request="set", name="iso", value=value)
        self.host.tool("-s", "5", "-n")
        event = watcher.read()
        self.assertGreaterEqual(time.monotonic() - told, 0.45)
        self.assertEqual(setting(event["camera"], "iso")["value"], "1600")
        self.assertEqual(setting(event["camera"], "shutterspeed")["step"], 5)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(watcher.ask(request="watch", on=False), {"ok": True, "watching": False})


class BusyAndAbsent(unittest.TestCase):
    def test_a_busy_camera_refuses_and_an_absent_one_says_so(self):
        for state, answer in (("busy", {"ok": False, "error": "Camera is busy"}),
                              ("disconnected", {"ok": False, "error": "Camera is not connected"})):
            with self.subTest(state=state):
                host = Host("--camera", state)
                try:
                    self.assertEqual(host.channel().ask(request="set", name="iso", value="100"),
                                     answer)
                    if state == "disconnected":
                        self.assertEqual(host.channel().ask(request="describe"), answer)
                finally:
                    host.stop()


class Hostile(WithHost):
    def test_bad_messages_are_answered_and_the_connection_kept(self):
        channel = self.host.channel()
        for raw, why in ((b"{not json", "a request is one JSON object"),
                         (b"[1, 2]", "a request is one JSON object"),
                         (b'{"request": 5}', 'a request names its "request"'),
                         (b'{"request": "format-card"}', "unknown request 'format-card'")):
            with self.subTest(raw=raw):
                channel.send_raw(raw)
                self.assertEqual(channel.read(), {"ok": False, "error": why})
        # A message of 1 MB: refused, its bytes dropped, the next one answered.
        channel.send_raw(b"x" * (1 << 20))
        self.assertEqual(channel.read(), {"ok": False, "error": "a message is at most 65536 bytes"})
        self.assertTrue(channel.ask(request="describe")["ok"])

    def test_another_user_and_a_seventeenth_client_are_refused(self):
        # The private directory opened after the host checked it, and the
        # socket too: only the host's own check of its peer is left.
        os.chmod(self.host.runtime, 0o711)
        os.chmod(self.host.path, 0o777)
        stranger = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
             "import socket,struct,sys\n"
             "s=socket.socket(socket.AF_UNIX); s.settimeout(10)\n"
             "try:\n"
             "    s.connect(sys.argv[1])\n"
             "    s.sendall(struct.pack('<I', 23) + b'{\"request\":\"describe\"}')\n"
             "    print('answered' if s.recv(4) else 'closed')\n"
             "except ConnectionResetError:\n"
             "    print('closed')\n"
             "except OSError as e:\n"
             "    print('refused', e.errno)\n", self.host.path],
            capture_output=True, text=True, timeout=30, cwd="/")
        self.assertEqual(stranger.stdout, "closed\n", stranger.stderr)
        clients = [self.host.channel() for _ in range(16)]
        for client in clients:
            self.assertTrue(client.ask(request="describe")["ok"])
        extra = self.host.channel()
        with self.assertRaises((EOFError, ConnectionResetError, BrokenPipeError)):
            extra.ask(request="describe")


class ExposurePrograms(WithHost):
    host_args = ("--on-saved", "/bin/echo")

    def test_a_bulb_is_held_as_long_as_asked_and_saved_like_a_release(self):
        channel, other = self.host.channel(), self.host.channel()
        started = time.monotonic()
        channel.send_raw(json.dumps({"request": "bulb", "seconds": 2, "id": "b"}).encode())
        time.sleep(0.3)
        # Meanwhile the host answers: the channel at once, the block busy.
        self.assertTrue(other.ask(request="describe")["ok"])
        self.assertEqual(other.ask(request="set", name="iso", value="100"),
                         {"ok": False, "error": "Camera is busy"})
        query = self.host.tool("-q")
        self.assertEqual(query.returncode, 0, query.stderr)
        self.assertIn(self.host.pictures, query.stdout)
        busy = self.host.tool("-s", "3", "-n")
        self.assertNotEqual(busy.returncode, 0)
        self.assertLess(time.monotonic() - started, 2.0)
        answer = channel.read()
        held = time.monotonic() - started
        self.assertGreaterEqual(held, 2.0)
        self.assertLess(held, 4.0)
        self.assertEqual((answer["ok"], answer["id"], answer["group"]), (True, "b", 1))
        [picture] = answer["pictures"]
        self.assertEqual(picture, os.path.join(self.host.pictures, "IMG_0001.jpg"))
        with open(picture, "rb") as f:
            self.assertEqual(f.read(2), b"\xff\xd8")
        # The next release numbers on from it, and the camera is free again.
        run = self.host.tool()
        self.assertIn(SAVED + os.path.join(self.host.pictures, "IMG_0002.jpg"), run.stdout)
        log = self.host.stop()
        self.assertIn("a bulb exposure of 2 s", log)
        self.assertIn(picture, log)  # the program run after it, given its path

    def test_a_bracket_is_saved_in_order_and_the_shutter_set_back(self):
        channel = self.host.channel()
        self.assertTrue(channel.ask(request="set", name="shutterspeed", value="1/125")["ok"])
        run = self.host.tool()  # IMG_0001: the group numbers on from it
        self.assertIn(SAVED, run.stdout, run.stderr)
        started = time.monotonic()
        answer = channel.ask(request="bracket", count=5, ev=1, id=3)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["id"], answer["group"]), (3, 2))
        self.assertEqual(answer["pictures"], [os.path.join(self.host.pictures, "IMG_%04d.jpg" % n)
                                              for n in range(2, 7)])
        self.assertLess(time.monotonic() - started, 10)
        camera = channel.ask(request="describe")["camera"]
        self.assertEqual(setting(camera, "shutterspeed")["value"], "1/125")
        log = self.host.stop()
        self.assertIn("a bracket of 5 shots: 1/500, 1/250, 1/125, 1/60, 1/30", log)
        at = [log.index("bracket shot %d of 5 at %s" % (n, speed))
              for n, speed in enumerate(["1/500", "1/250", "1/125", "1/60", "1/30"], 1)]
        self.assertEqual(at, sorted(at))

    def test_programs_refuse_what_they_cannot_do(self):
        channel = self.host.channel()
        cases = [
            ({"request": "bulb", "seconds": 0.5}, "a bulb exposure is 1 s to 3600 s"),
            ({"request": "bulb", "seconds": 3600.1}, "a bulb exposure is 1 s to 3600 s"),
            ({"request": "bulb", "seconds": 2.05}, "a bulb exposure is given in steps of 0.1 s"),
            ({"request": "bulb", "seconds": "2"}, 'bulb takes "seconds", a number'),
            ({"request": "bulb", "seconds": 1e300}, "a bulb exposure is 1 s to 3600 s"),
            ({"request": "bracket", "count": 2 ** 32 + 5, "ev": 1},
             "a bracket is 3, 5, 7 or 9 shots"),
            ({"request": "bracket", "count": 4, "ev": 1}, "a bracket is 3, 5, 7 or 9 shots"),
            ({"request": "bracket", "count": 3, "ev": 0.2},
             "a bracket's shots are 1/3 to 3 stops apart, in thirds of a stop"),
            ({"request": "bracket", "count": 3, "ev": 4},
             "a bracket's shots are 1/3 to 3 stops apart, in thirds of a stop"),
            ({"request": "bracket", "count": 3},
             'bracket takes "count", a whole number, and "ev", a number'),
            # At the longest speed, and with speeds a whole stop apart.
            ({"request": "bracket", "count": 3, "ev": 1},
             "this camera has no shutter speed 1 stop longer than 30"),
        ]
        for request, why in cases:
            with self.subTest(request=request):
                self.assertEqual(channel.ask(**request), {"ok": False, "error": why})
        channel.ask(request="set", name="shutterspeed", value="1/125")
        self.assertEqual(channel.ask(request="bracket", count=3, ev=1 / 3),
                         {"ok": False,
                          "error": "this camera has no shutter speed 1/3 stop shorter than 1/125"})
        self.assertEqual(channel.ask(request="bracket", count=9, ev=3),
                         {"ok": False,
                          "error": "this camera has no shutter speed 12 stops shorter than 1/125"})
        # One program at a time; a client gone before its answer loses nothing.
        leaving = self.host.channel()
        leaving.send_raw(json.dumps({"request": "bulb", "seconds": 1}).encode())
        time.sleep(0.2)
        self.assertEqual(channel.ask(request="bracket", count=3, ev=1),
                         {"ok": False, "error": "Camera is busy"})
        leaving.close()
        time.sleep(1.5)
        self.assertTrue(os.path.exists(os.path.join(self.host.pictures, "IMG_0001.jpg")))
        self.assertTrue(channel.ask(request="bracket", count=3, ev=1)["ok"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--tool", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.sim, ARGS.tool = os.path.abspath(ARGS.sim), os.path.abspath(ARGS.tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
