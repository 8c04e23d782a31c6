"""The Python module against a real OculatraSim. Run by ctest with the
library and the simulated host named in OCULATRA_TEST_LIB and OCULATRA_TEST_SIM."""

import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
from oculatra import Camera, CameraError, ControlError, LiveViewError, Status  # noqa: E402

LIB = os.environ["OCULATRA_TEST_LIB"]
SIM = os.environ["OCULATRA_TEST_SIM"]


class WithRuntime(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory(prefix="oculatra-py-")
        self.addCleanup(self.root.cleanup)
        self.previous = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = self.root.name
        self.addCleanup(self.restore)
        self.pictures = os.path.join(self.root.name, "pictures")
        os.mkdir(self.pictures)
        self.camera = Camera(LIB)

    def restore(self):
        if self.previous is None:
            os.environ.pop("XDG_RUNTIME_DIR", None)
        else:
            os.environ["XDG_RUNTIME_DIR"] = self.previous

    def start_sim(self, *args):
        sim = subprocess.Popen([SIM, "--output-dir", self.pictures, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (sim.terminate(), sim.wait(), sim.stdout.close()))
        self.assertTrue(sim.stdout.readline().startswith("OculatraSim ready"))
        return sim


class CameraTest(WithRuntime):
    def test_without_host(self):
        self.assertIs(self.camera.ping(), Status.HOST_NOT_RUNNING)
        with self.assertRaises(CameraError) as caught:
            self.camera.release_shutter()
        self.assertIs(caught.exception.status, Status.HOST_NOT_RUNNING)
        with self.assertRaises(CameraError) as caught:
            self.camera.set_comment("x" * 256)
        self.assertIs(caught.exception.status, Status.COMMENT_TOO_LONG)

    def test_takes_a_picture_with_its_settings(self):
        self.start_sim()
        self.assertIs(self.camera.ping(), Status.OK)
        self.camera.set_zoom_position(3)
        self.camera.set_shutter_speed(1)
        self.camera.set_aperture(2)
        self.camera.set_comment("from Python")
        self.assertEqual(self.camera.get_output_path(), self.pictures)
        path = self.camera.release_shutter()
        self.assertEqual(os.path.dirname(path), self.pictures)
        with open(path, "rb") as picture:
            data = picture.read()
        self.assertTrue(data.startswith(b"\xff\xd8"))
        self.assertIn(b"from Python", data)

    def test_texts_round_trip_byte_for_byte(self):
        self.start_sim()
        odd = os.path.join(self.root.name, "d\u00e9j\u00e0 vu \udcff")
        os.mkdir(os.fsencode(odd))
        self.camera.set_output_path(odd)
        self.assertEqual(self.camera.get_output_path(), odd)
        self.camera.set_output_path(os.fsencode(self.pictures))
        with self.assertRaises(TypeError):
            self.camera.set_comment(42)

    def test_live_frames(self):
        with self.assertRaises(LiveViewError) as caught:
            next(self.camera.live_frames())
        self.assertEqual(str(caught.exception), "Oculatra is not running")
        self.start_sim()
        frames = self.camera.live_frames()
        first, second = next(frames), next(frames)
        self.assertTrue(first.startswith(b"\xff\xd8") and second.startswith(b"\xff\xd8"))
        self.assertNotEqual(first, second)
        frames.close()

    def test_describe_and_set_by_name(self):
        with self.assertRaises(ControlError) as caught:
            self.camera.describe()
        self.assertEqual(str(caught.exception), "Oculatra is not running")
        self.start_sim("--battery", "80")
        described = self.camera.describe()
        self.assertEqual(described["battery"]["percent"], 80)
        self.camera.set_shutter_speed(12)
        shutter = [s for s in self.camera.describe()["settings"] if s["name"] == "shutterspeed"][0]
        self.assertEqual(shutter["value"], "1/125")
        after = self.camera.set("whitebalance", "Shade")
        self.assertEqual([s["value"] for s in after["settings"] if s["name"] == "whitebalance"],
                         ["Shade"])
        self.assertEqual(self.camera.set("zoom", 7)["settings"][2]["step"], 7)
        with self.assertRaises(ControlError) as caught:
            self.camera.set("iso", 150)
        self.assertEqual(str(caught.exception), "'150' is not one of iso's choices")

    def test_bulb_and_bracket(self):
        self.start_sim()
        self.camera.set_shutter_speed(12)  # 1/125
        path = self.camera.bulb(1)
        self.assertTrue(path.endswith("IMG_0001.jpg") and os.path.exists(path), path)
        paths = self.camera.bracket(3, 1)
        self.assertEqual([os.path.basename(p) for p in paths],
                         ["IMG_0002.jpg", "IMG_0003.jpg", "IMG_0004.jpg"])
        with self.assertRaises(ControlError) as caught:
            self.camera.bracket(4, 1)
        self.assertEqual(str(caught.exception), "a bracket is 3, 5, 7 or 9 shots")

    def test_live_frames_of_a_camera_without_live_view(self):
        self.start_sim("--no-live-view")
        with self.assertRaises(LiveViewError) as caught:
            next(self.camera.live_frames())
        self.assertEqual(str(caught.exception), "This camera has no live view")

    def test_several_cameras_at_once_in_one_process(self):
        folders = {}
        for name in ("left", "right"):
            folders[name] = os.path.join(self.root.name, name)
            os.mkdir(folders[name])
            sim = subprocess.Popen([SIM, "--name", name, "--output-dir", folders[name],
                                    "--save-delay", "1000"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
            self.addCleanup(lambda sim=sim: (sim.terminate(), sim.wait(), sim.stdout.close()))
            self.assertIn("ready", sim.stdout.readline())
        cameras = {name: Camera(LIB, camera=name) for name in folders}
        self.assertIs(self.camera.ping(), Status.HOST_NOT_RUNNING)  # no default camera here
        self.assertIs(Camera(LIB, camera="../left").ping(), Status.HOST_NOT_RUNNING)
        saved = {}
        threads = [threading.Thread(target=lambda n=n: saved.update({n: cameras[n].release_shutter()}))
                   for n in cameras]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertLess(time.monotonic() - started, 1.9, "one release waited for the other")
        for name, path in saved.items():
            self.assertEqual(path, os.path.join(folders[name], "IMG_0001.jpg"))
            self.assertEqual(cameras[name].get_output_path(), folders[name])
        frames = cameras["right"].live_frames()
        self.assertTrue(next(frames).startswith(b"\xff\xd8"))
        frames.close()
        # Without a camera of its own, the one OCULATRA_CAMERA names.
        os.environ["OCULATRA_CAMERA"] = "left"
        self.addCleanup(os.environ.pop, "OCULATRA_CAMERA", None)
        self.assertEqual(self.camera.get_output_path(), folders["left"])
        frames = self.camera.live_frames()
        self.assertTrue(next(frames).startswith(b"\xff\xd8"))
        frames.close()

    def test_picture_kept_on_the_card(self):
        self.start_sim("--card-only")
        self.assertEqual(self.camera.release_shutter(), "")

    def test_refused_release_carries_its_status(self):
        self.start_sim("--reply", "release=0")
        with self.assertRaises(CameraError) as caught:
            self.camera.release_shutter()
        self.assertIs(caught.exception.status, Status.RELEASE_REFUSED)
        self.assertIn("RELEASE_REFUSED (5)", str(caught.exception))

    def test_camera_not_connected(self):
        self.start_sim("--camera", "disconnected")
        self.assertIs(self.camera.ping(), Status.CAMERA_NOT_CONNECTED)
        with self.assertRaises(CameraError) as caught:
            self.camera.set_zoom_position(1)
        self.assertIs(caught.exception.status, Status.CAMERA_NOT_CONNECTED)
        self.camera.set_comment("still accepted")

    def test_example_script(self):
        self.start_sim()
        script = os.path.join(os.path.dirname(__file__), "..", "..", "python", "take_picture.py")
        result = subprocess.run([sys.executable, script, "example", "--library", LIB],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(self.pictures))


if __name__ == "__main__":
    unittest.main()
