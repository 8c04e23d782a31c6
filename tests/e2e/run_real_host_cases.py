#!/usr/bin/env python3
"""The real host Oculatra against libgphoto2's virtual PTP camera (built by
scripts/build-vcamera.sh), and against Debian's own libgphoto2 with no camera,
driven by the real OculatraTest. Each case is one row of the table below."""

import argparse
import http.client
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from real_host import MODEL, PORT, Host
import real_host


class Case:
    def __init__(self, name, env, tool, workdir, exiv2):
        self.name, self.env, self.tool, self.workdir, self.exiv2 = name, env, tool, workdir, exiv2

    def run(self, *args, limit=30):
        start = time.monotonic()
        run = subprocess.run([self.tool, *args], capture_output=True, text=True, env=self.env,
                             cwd=self.workdir, timeout=limit)
        return run, time.monotonic() - start

    def expect(self, args, out=None, err="", code=0, out_pattern=None):
        run, took = self.run(*args)
        problems = []
        if run.returncode != code:
            problems.append("exit %d, expected %d" % (run.returncode, code))
        if out is not None and run.stdout != out:
            problems.append("stdout %r, expected %r" % (run.stdout, out))
        if out_pattern is not None and not re.fullmatch(out_pattern, run.stdout, re.S):
            problems.append("stdout %r does not match %r" % (run.stdout, out_pattern))
        if err is not None and run.stderr != err:
            problems.append("stderr %r, expected %r" % (run.stderr, err))
        if problems:
            raise AssertionError("OculatraTest %s: %s" % (" ".join(args), "; ".join(problems)))
        return run, took

    def camera(self, **settings):
        """Steers the patched virtual camera (scripts/vcamera-faults.patch)."""
        self.control.update(settings)
        with open(self.control_path, "w") as control:
            for key, value in self.control.items():
                control.write("%s %d\n" % (key, value))

    def camera_log(self):
        try:
            with open(self.control_path + ".log") as log:
                return log.read().split("\n")
        except FileNotFoundError:
            return []

    def taken(self):
        return [line.split(" ", 1)[1] for line in self.camera_log() if line.startswith("captured ")]

    def deleted(self):
        return [line.split(" ", 1)[1] for line in self.camera_log() if line.startswith("deleted ")]

    def all_deleted(self, count, seconds=15):
        """Waits until the camera took `count` files and deleted each of them
        once: the host deletes a file after it is saved, without waiting."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if len(self.taken()) == count and sorted(self.deleted()) == sorted(self.taken()):
                return
            time.sleep(0.05)
        raise AssertionError("taken %s, deleted %s" % (self.taken(), self.deleted()))

    def small_disk(self, name, size):
        """A tmpfs of `size` bytes, unmounted when the case ends."""
        path = os.path.join(self.workdir, name)
        os.mkdir(path)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % size, "tmpfs", path],
                       check=True)
        self.cleanups.append(lambda: subprocess.run(["umount", "-l", path]))
        return path

    def until_saved(self, seconds=20):
        """Releases until one is saved; returns the seconds it took."""
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            run, _ = self.run()
            if run.stdout.startswith("Success, image saved as: "):
                return time.monotonic() - start
            time.sleep(0.2)
        raise AssertionError("no release succeeded within %d s" % seconds)

    def metadata(self, path):
        keys = subprocess.run([self.exiv2, "-pa", path], capture_output=True, text=True).stdout
        comment = subprocess.run([self.exiv2, "-pc", path], capture_output=True, text=True).stdout
        return keys, comment


def case_ping_and_output_directory(c, host):
    c.expect(["-q", "-n"], out="Output directory: %s\n" % host.pictures)


def case_settings_valid_and_refused(c, host):
    c.expect(["-s", "0", "-a", "17", "-n"], out="")  # 9 shutter speeds, 18 apertures
    c.expect(["-s", "9", "-n"], out="", err="Error setting shutter speed, error: 4\n", code=1)
    c.expect(["-a", "18", "-n"], out="", err="Error setting aperture, error: 4\n", code=1)
    c.expect(["-z", "0", "-n"], out="", err="Error zooming lens\n", code=1)  # no zoom widget


def case_release_carries_the_comment(c, host):
    saved = os.path.join(host.pictures, "IMG_0001.jpg")
    c.expect(["-c", "lab bench", "-s", "2"], out="Success, image saved as: %s\n" % saved)
    keys, comment = c.metadata(saved)
    for key in ("Exif.Image.ImageDescription", "Xmp.dc.description", "Exif.Photo.UserComment"):
        if not re.search(re.escape(key) + r".*lab bench", keys):
            raise AssertionError("%s does not carry the comment:\n%s" % (key, keys))
    if comment.strip() != "lab bench":
        raise AssertionError("JPEG comment %r" % comment)


def case_release_without_comment_is_byte_for_byte(c, host):
    saved = os.path.join(host.pictures, "IMG_0001.jpg")
    c.expect([], out="Success, image saved as: %s\n" % saved)
    with open(saved, "rb") as got, open(c.sample, "rb") as sample:
        if got.read() != sample.read():
            raise AssertionError("the picture is not the camera's own bytes")


def case_webcam_three_shots(c, host):
    run, _ = c.expect(["-w", "3", "-i", "1"], err="")
    if run.stdout.count("Image renamed 'webcam.jpg'") != 3:
        raise AssertionError(run.stdout)
    if not os.path.isfile(os.path.join(c.workdir, "webcam.jpg")):
        raise AssertionError("no webcam.jpg")


def case_keep_on_card(c, host):
    c.expect([], out="Success, image saved on CF card?\n")
    if os.listdir(host.pictures):
        raise AssertionError("downloaded although kept on the card: %s" % os.listdir(host.pictures))


def body_shot_saved(host, name, number):
    """Waits for the host to save the body shot `name` as IMG_<number>.jpg."""
    host.wait_for_log(r"saved /\S+/%s \(taken on the camera\) as %s" % (
        re.escape(name), re.escape(os.path.join(host.pictures, "IMG_%04d.jpg" % number))))


def case_body_shots_while_idle(c, host):
    c.expect(["-c", "from the body", "-n"])
    c.camera(body=1)
    body_shot_saved(host, "BDY_0001.JPG", 1)
    keys, _ = c.metadata(os.path.join(host.pictures, "IMG_0001.jpg"))
    if "from the body" not in keys:
        raise AssertionError("the body shot lacks the comment:\n%s" % keys)
    # A release right after the next one continues the sequence.
    c.camera(body=2)
    body_shot_saved(host, "BDY_0002.JPG", 2)
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(host.pictures, "IMG_0003.jpg"))
    c.all_deleted(3)


def case_body_shot_raw_plus_jpeg(c, host):
    c.camera(raw=300, body=1)
    for name in ("IMG_0001.jpg", "IMG_0001.dng"):
        host.wait_for_log(r"\(taken on the camera\) as \S+%s" % re.escape(name))
    if sorted(os.listdir(host.pictures)) != ["IMG_0001.dng", "IMG_0001.jpg"]:
        raise AssertionError(os.listdir(host.pictures))
    c.all_deleted(2)


def case_body_shot_and_the_program_after_it(c, host):
    """A body shot's RAW and JPEG go to the program once both are saved, as
    taken on the camera."""
    c.camera(raw=300, body=1)
    host.wait_for_log(r"record_shot: recorded shot 1", 20)
    base = os.path.join(host.pictures, "IMG_0001")
    with open(os.path.join(c.workdir, "shots")) as f:
        expect_text = "1|camera|%s.jpg %s.dng\n" % (base, base)
        got = f.read()
    if got != expect_text:
        raise AssertionError("the program was given %r, expected %r" % (got, expect_text))


def case_body_shot_during_a_webcam_run(c, host):
    tool = subprocess.Popen([c.tool, "-w", "4", "-i", "1"], env=c.env, cwd=c.workdir,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.2)
    c.camera(body=1)
    out, err = tool.communicate(timeout=60)
    if err != "" or out.count("Image renamed 'webcam.jpg'") != 4:
        raise AssertionError("webcam run: %r %r" % (out, err))
    path = host.wait_for_log(r"saved /\S+/BDY_0001\.JPG \(taken on the camera\) as (\S+)")
    # The run moved its own pictures to webcam.jpg; the body shot stays.
    if os.listdir(host.pictures) != [os.path.basename(path)]:
        raise AssertionError("saved %s, the body shot %s" % (os.listdir(host.pictures), path))
    c.all_deleted(5)


def case_body_shot_kept_on_card(c, host):
    c.camera(body=1)
    host.wait_for_log(r"/BDY_0001\.JPG taken on the camera: kept on the card")
    if os.listdir(host.pictures) or c.deleted():
        raise AssertionError("saved %s, deleted %s" % (os.listdir(host.pictures), c.deleted()))


def case_worker_stopped_during_capture(c, host):
    os.kill(host.worker(), signal.SIGSTOP)  # the capture request waits, unread
    _, took = c.expect([], out="", err="Timeout waiting for image to be saved\n")
    if took > 8:
        raise AssertionError("the release took %.1f s with a 2 s capture timeout" % took)
    host.wait_for_count(r"connected: camera", 2, 30)  # the worker was replaced
    c.expect([], out_pattern=r"Success, image saved as: .*\.jpg\n")


def case_worker_stopped_during_setting(c, host):
    c.expect(["-s", "4", "-n"])
    os.kill(host.worker(), signal.SIGSTOP)
    _, took = c.expect(["-a", "3", "-n"], out="", err="Error setting aperture, error: 4\n",
                       code=1)
    if took > 9:
        raise AssertionError("the setting took %.1f s, its limit is about 5 s" % took)
    host.wait_for_count(r"connected: camera", 2, 30)  # replaced, the shutter applied again
    c.expect(["-a", "3", "-n"])
    c.expect([], out_pattern=r"Success, image saved as: .*\.jpg\n")


def case_worker_killed_while_idle(c, host):
    os.kill(host.worker(), signal.SIGKILL)
    host.wait_for_count(r"connected: camera", 2, 30)  # replaced at once
    c.expect([], out_pattern=r"Success, image saved as: .*\.jpg\n")


def fill(path):
    """Fills the filesystem of `path` to the last byte."""
    fd = os.open(os.path.join(path, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    return os.path.join(path, "filler")


def case_durable_default_directory(c, host):
    expected = os.path.join(c.workdir, "Pictures", "Oculatra")
    if host.pictures != expected:
        raise AssertionError("default directory %s, expected %s" % (host.pictures, expected))
    if os.stat(expected).st_mode & 0o777 != 0o700:
        raise AssertionError("the default directory is open to others")
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(expected, "IMG_0001.jpg"))
    host.stop()
    if not os.path.isfile(os.path.join(expected, "IMG_0001.jpg")):
        raise AssertionError("the picture went with the host")


def case_relative_directory_refused(c, host):
    os.mkdir(os.path.join(c.workdir, "shots"))
    c.expect(["-o", "shots", "-n"], out="", err="Error setting output directory, error: 8\n",
             code=1)
    c.expect(["-o", "/root-of-nothing", "-n"], out="",
             err="Error setting output directory, error: 8\n", code=1)
    c.expect(["-q", "-n"], out="Output directory: %s\n" % host.pictures)


def unplug_and_replug(c, host, during):
    """Unplugs the camera during `during`, plugs it in at a new port, and
    shows the host find it again with its settings."""
    c.expect(["-s", "4", "-n"])
    if during == "idle":
        c.camera(port=0)
        c.expect([], out="", err="Timeout waiting for image to be saved\n")
    elif during == "setting":
        c.camera(delay=150)
        tool = subprocess.Popen([c.tool, "-a", "3", "-n"], env=c.env, cwd=c.workdir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)
        c.camera(port=0, delay=0)
        out, err = tool.communicate(timeout=30)
        if err != "Error setting aperture, error: 4\n":
            raise AssertionError("setting during the unplug: %r %r" % (out, err))
    else:
        c.camera(delay=50)
        tool = subprocess.Popen([c.tool], env=c.env, cwd=c.workdir, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
        c.camera(port=0, delay=0)
        out, err = tool.communicate(timeout=70)
        if err != "Timeout waiting for image to be saved\n":
            raise AssertionError("release during the unplug: %r %r" % (out, err))
    host.wait_for_log(r"the camera is gone: looking for it again")
    c.expect([], out="", err="Camera is not connected\n")
    time.sleep(1)
    c.expect([], out="", err="Camera is not connected\n")  # still gone, still answering
    c.camera(port=7)
    took = c.until_saved()
    host.wait_for_count(r"connected: camera", 2)
    host.wait_for_log(r"settings applied again: zoom step -1, shutter step 4")
    c.replug_seconds = took
    # Nothing the camera took is lost: saved, or still on the camera. Deletes
    # follow the saves once the camera is idle.
    deadline = time.monotonic() + 10
    while True:
        saved = [n for n in os.listdir(host.pictures) if n.endswith(".jpg")]
        kept = len(c.taken()) - len(c.deleted())  # the camera reuses names after a replug
        if len(saved) + kept == len(c.taken()) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if len(saved) + kept != len(c.taken()):
        raise AssertionError("taken %s, saved %s, on the camera %s" % (c.taken(), saved, kept))


def case_full_disk(c, host):
    disk = c.small_disk("full", 1 << 20)
    c.expect(["-o", disk, "-n"])
    filler = fill(disk)
    c.expect([], out="", err="Timeout waiting for image to be saved\n")
    host.wait_for_log(r"/\S+GPH_\d+\.JPG could not be downloaded \(download of \S+: No space "
                      r"left on device\): tried again later")
    if c.taken() == [] or c.deleted() != []:
        raise AssertionError("taken %s, deleted %s" % (c.taken(), c.deleted()))
    os.remove(filler)
    # The next release takes the number the first could not; the first is
    # fetched again with it.
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(disk, "IMG_0001.jpg"))
    host.wait_for_log(r"saved /\S+GPH_\d+\.JPG as %s" % re.escape(os.path.join(disk, "IMG_0002.jpg")))
    c.all_deleted(2)


def raw_plus_jpeg_late_raw(c, host, late_ms):
    """The RAW is announced `late_ms` after its JPEG, well after the capture
    ended: saved under the JPEG's number when it comes, the next shot under
    the next number."""
    c.camera(raw=late_ms)
    c.expect(["-c", "raw"], out="Success, image saved as: %s\n" %
             os.path.join(host.pictures, "IMG_0001.jpg"))
    host.wait_for_log(r"saved \S+\.DNG as %s" % re.escape(os.path.join(host.pictures,
                                                                     "IMG_0001.dng")),
                      late_ms / 1000 + 20)
    c.camera(raw=-1)
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(host.pictures, "IMG_0002.jpg"))
    if sorted(os.listdir(host.pictures)) != ["IMG_0001.dng", "IMG_0001.jpg", "IMG_0002.jpg"]:
        raise AssertionError(os.listdir(host.pictures))
    c.all_deleted(3)


RECORD_SHOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "record_shot")


def case_raw_plus_jpeg_under_a_pattern(c, host):
    """A RAW and its JPEG under one name of a pattern with folders; the
    program run after the shot gets both, once the RAW is saved too."""
    c.camera(raw=400)
    run, _ = c.expect(["-c", "raw"], out_pattern=r"Success, image saved as: .*\n")
    picture = run.stdout.split(": ", 1)[1].rstrip("\n")
    jpeg = [n for n in c.taken() if not n.endswith(".DNG")]
    stem = os.path.splitext(jpeg[0])[0] if jpeg else "?"
    expected = os.path.join(host.pictures, "shots", "0001_%s" % stem)
    if picture != expected + ".jpg":
        raise AssertionError("saved as %s, expected %s.jpg" % (picture, expected))
    record = os.path.join(c.workdir, "shots")
    host.wait_for_log(r"record_shot: recorded shot 1", 20)
    with open(record) as f:
        if f.read() != "1|release|%s.jpg %s.dng\n" % (expected, expected):
            raise AssertionError("the program was given: %r" % open(record).read())
    c.all_deleted(2)


def case_raw_named_by_the_capture(c, host):
    """The RAW comes with the JPEG, before the capture completes: libgphoto2
    names the RAW as the captured file, and the JPEG is still the picture."""
    c.camera(raw=0)
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(host.pictures, "IMG_0001.jpg"))
    host.wait_for_log(r"saved \S+\.DNG as %s" % re.escape(os.path.join(host.pictures,
                                                                     "IMG_0001.dng")))
    c.all_deleted(2)


def case_unsaveable_raw_stays_on_camera(c, host):
    disk = c.small_disk("small", 512 << 10)  # room for the JPEG, not for the 1 MB RAW
    c.expect(["-o", disk, "-n"])
    c.camera(raw=50)  # after the capture completed (see the patch)
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(disk, "IMG_0001.jpg"))
    raw = [n for n in c.taken() if n.endswith(".DNG")]
    host.wait_for_log(r"%s could not be downloaded \(download of \S+: No space left on device\): "
                      r"tried again later" % raw[0])
    time.sleep(0.5)
    if os.listdir(disk) != ["IMG_0001.jpg"] or len(raw) != 1 or raw[0] in c.deleted():
        raise AssertionError("saved %s, taken %s, deleted %s" % (
            os.listdir(disk), c.taken(), c.deleted()))


def case_burst_of_body_shots(c, host):
    """150 shots taken on the body at once: every one saved, in order, and
    deleted; the host answers all along."""
    c.camera(body=150)
    slowest = 0
    deadline = time.monotonic() + 90
    while len(os.listdir(host.pictures)) < 150 and time.monotonic() < deadline:
        _, took = c.expect(["-q", "-n"], out="Output directory: %s\n" % host.pictures)
        slowest = max(slowest, took)
    for number in (1, 75, 150):
        body_shot_saved(host, "BDY_%04d.JPG" % number, number)
    c.all_deleted(150, 60)
    if slowest > 5:
        raise AssertionError("a ping during the burst took %.1f s" % slowest)


def case_slow_deletes(c, host):
    """A camera that takes 2.5 s to delete: the release is reported as soon as
    its picture is saved, and the host answers while the camera deletes."""
    c.camera(deldelay=2500)
    _, took = c.expect([], out="Success, image saved as: %s\n" % os.path.join(host.pictures,
                                                                            "IMG_0001.jpg"))
    _, ping = c.expect(["-q", "-n"], out="Output directory: %s\n" % host.pictures)
    if took > 2 or ping > 1:
        raise AssertionError("release %.1f s, ping %.1f s while the camera deletes" % (took, ping))
    c.all_deleted(1, 20)


def case_property_events(c, host):
    """A camera that reports a property change every 20 ms: only files hold
    a release up."""
    c.camera(propevents=20)
    _, took = c.expect([], out="Success, image saved as: %s\n" % os.path.join(host.pictures,
                                                                            "IMG_0001.jpg"))
    if took > 2:
        raise AssertionError("the release took %.1f s" % took)
    c.all_deleted(1)


def case_big_file(c, host):
    """A 300 MB file taken on the body is saved whole; its bytes never pass
    through the host's memory."""
    idle = host.peak_kb()
    c.camera(bigbody=1)
    host.wait_for_log(r"BIG_0001\.AVI \(taken on the camera\) as \S+IMG_0001\.avi", 120)
    size = os.path.getsize(os.path.join(host.pictures, "IMG_0001.avi"))
    if size != real_host.BIG_FILE_SIZE:
        raise AssertionError("saved %d bytes of %d" % (size, real_host.BIG_FILE_SIZE))
    grown = host.peak_kb() - idle
    if grown > 20 << 10:
        raise AssertionError("the host's peak grew by %d kB saving the file" % grown)
    c.all_deleted(1, 30)


def case_numbers_after_the_highest(c, host):
    """A directory that holds pictures of earlier runs, of several kinds: the
    next picture comes after the highest number, whatever its extension."""
    folder = os.path.join(c.workdir, "earlier")
    os.mkdir(folder)
    for name in ("IMG_0001.jpg", "IMG_0002.cr2", "IMG_0007.dng"):
        open(os.path.join(folder, name), "w").close()
    c.expect(["-o", folder, "-n"])
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(folder, "IMG_0008.jpg"))


def case_start_up_failure_in_the_journal(c, host):
    """A second host is refused, and says why at error priority under the journal."""
    log = os.path.join(c.workdir, "second.log")
    with open(log, "w") as err:
        st = os.fstat(err.fileno())
        env = dict(c.host_env, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        code = subprocess.run([c.host_path, "--model", MODEL], env=env, stdout=subprocess.DEVNULL,
                              stderr=err, timeout=30).returncode
    with open(log) as err:
        text = err.read()
    if code != 1 or text != "<3>Oculatra: another host is already running\n":
        raise AssertionError("the second host: exit %d, %r" % (code, text))


def case_stop_closes_the_camera(c, host):
    c.expect([], out_pattern=r"Success, image saved as: .*\.jpg\n")
    worker = host.worker()
    host.stop()
    if "session closed" not in c.camera_log():
        raise AssertionError("the camera was not closed: %s" % c.camera_log())
    if os.path.exists("/proc/%d" % worker):
        raise AssertionError("the worker outlived the host")


def control_ask(c, **request):
    """One question on the host's camera channel, and its answer."""
    channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    channel.settimeout(15)
    channel.connect(os.path.join(c.env["XDG_RUNTIME_DIR"], "Oculatra.control"))
    try:
        data = json.dumps(request).encode()
        channel.sendall(struct.pack("<I", len(data)) + data)
        reader = channel.makefile("rb")
        (length,) = struct.unpack("<I", reader.read(4))
        answer = json.loads(reader.read(length))
        reader.close()
        return answer
    finally:
        channel.close()


def case_camera_channel(c, host):
    camera = described(c)
    settings = {s["name"]: s for s in camera["settings"]}
    problems = []

    def check(what, got, want):
        if got != want:
            problems.append("%s: %r, expected %r" % (what, got, want))

    check("model", camera["model"], MODEL)
    check("battery", camera["battery"], {"percent": 50, "level": "50%"})
    check("storages", [s["name"] for s in camera["storages"]], ["GPVC Storage"])
    check("PTP opcode offered", "opcode" in settings, False)
    check("read-only", settings["imagesize"]["read_only"], True)
    shutter, aperture = settings["shutterspeed"], settings["f-number"]
    check("shutter steps", len(shutter["steps"]), 9)
    # By step through the block: the label of that step; by label: that step.
    c.expect(["-s", "2", "-a", "5", "-n"], out="")
    camera = control_ask(c, request="describe")["camera"]
    now = {s["name"]: s for s in camera["settings"]}
    check("shutter after -s 2", now["shutterspeed"]["value"],
          shutter["choices"][shutter["steps"].index(2)])
    check("aperture after -a 5", now["f-number"]["value"],
          aperture["choices"][aperture["steps"].index(5)])
    longest = shutter["choices"][shutter["steps"].index(0)]
    answer = control_ask(c, request="set", name="shutterspeed", value=longest)
    check("set by label", answer.get("ok") and
          {s["name"]: s for s in answer["camera"]["settings"]}["shutterspeed"]["step"], 0)
    answer = control_ask(c, request="set", name="exposurecompensation", value="1")
    check("set by name", answer.get("ok"), True)
    camera = control_ask(c, request="describe")["camera"]
    check("read back", {s["name"]: s for s in camera["settings"]}["exposurecompensation"]["value"],
          "1")
    for name, value, why in (
            ("imagesize", "1024x768", "imagesize is read-only"),
            ("exposurecompensation", "7", "'7' is not one of exposurecompensation's choices"),
            ("opcode", "0x1001", "no setting named opcode")):
        check("set %s" % name, control_ask(c, request="set", name=name, value=value),
              {"ok": False, "error": why})
    # The picture after them all is taken as ever.
    run, _ = c.run()
    check("release", run.stdout.startswith("Success, image saved as: "), True)
    if problems:
        raise AssertionError("; ".join(problems))


class ControlChannel:
    """A connection to the host's camera channel kept open: requests sent,
    messages read as they come."""

    def __init__(self, c, seconds=30):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(seconds)
        self.sock.connect(os.path.join(c.env["XDG_RUNTIME_DIR"], "Oculatra.control"))
        self.reader = self.sock.makefile("rb")

    def send(self, **request):
        data = json.dumps(request).encode()
        self.sock.sendall(struct.pack("<I", len(data)) + data)

    def read(self):
        (length,) = struct.unpack("<I", self.reader.read(4))
        return json.loads(self.reader.read(length))

    def close(self):
        self.reader.close()
        self.sock.close()


def described(c, seconds=15):
    deadline = time.monotonic() + seconds
    while True:
        answer = control_ask(c, request="describe")
        if answer["ok"]:
            return answer["camera"]
        if time.monotonic() > deadline:
            raise AssertionError("never described: %s" % answer)
        time.sleep(0.2)


def shutter_of(camera):
    return {s["name"]: s for s in camera["settings"]}["shutterspeed"]


def case_battery_iso_and_a_bracket(c, host):
    """The battery as the body reports it, a change of it told to a watcher;
    ISO set by name; a bracket of five saved in order, the shutter speed set
    back."""
    camera = described(c)
    problems = []

    def check(what, got, want):
        if got != want:
            problems.append("%s: %r, expected %r" % (what, got, want))

    iso = {s["name"]: s for s in camera["settings"]}["iso"]
    check("iso choices", "400" in iso["choices"], True)
    check("iso set", control_ask(c, request="set", name="iso", value="400").get("ok"), True)
    watcher = ControlChannel(c)
    c.cleanups.append(watcher.close)
    watcher.send(request="watch")
    watcher.read()
    c.camera(battery=15)
    while True:  # within the channel's 30 s, or it fails
        event = watcher.read()
        if (event.get("camera") or {}).get("battery", {}).get("percent") == 15:
            break
    before = shutter_of(camera)["value"]
    started = time.monotonic()
    answer = control_ask(c, request="bracket", count=5, ev=1)
    took = time.monotonic() - started
    check("bracket", (answer.get("ok"), answer.get("group")), (True, 1))
    check("pictures", answer.get("pictures"),
          [os.path.join(host.pictures, "IMG_%04d.jpg" % n) for n in range(1, 6)])
    check("shutter set back", shutter_of(described(c))["value"], before)
    host.wait_for_log(r"bracket shot 5 of 5 at ")
    speeds = re.findall(r"bracket shot \d of 5 at (\S+)", host.log())
    seconds = [float(speed.rstrip("s")) for speed in speeds]
    check("shortest first, a stop apart", [round(b / a) for a, b in zip(seconds, seconds[1:])],
          [2, 2, 2, 2])
    check("the middle speed", speeds[2:3], [before])
    if problems:
        raise AssertionError("; ".join(problems))
    print("    bracket of 5 in %.2f s" % took)


def case_bulb(c, host):
    """The shutter held 2 s through the body's bulb control (the camera's own
    log says how long), the host answering meanwhile, the picture saved as a
    release's, the shutter speed as it was."""
    camera = described(c)
    if not camera["bulb"]:
        raise AssertionError("no bulb on a body with one")
    before = shutter_of(camera)["value"]
    channel = ControlChannel(c)
    c.cleanups.append(channel.close)
    started = time.monotonic()
    channel.send(request="bulb", seconds=2, id=1)
    time.sleep(0.5)
    c.expect(["-q", "-n"], out="Output directory: %s\n" % host.pictures)
    if not control_ask(c, request="describe")["ok"]:
        raise AssertionError("the channel did not answer during the exposure")
    if time.monotonic() - started > 1.9:
        raise AssertionError("the host answered only after the exposure")
    answer = channel.read()
    saved = os.path.join(host.pictures, "IMG_0001.jpg")
    if answer != {"ok": True, "group": 1, "pictures": [saved], "id": 1}:
        raise AssertionError("the bulb's answer: %r" % answer)
    held = [int(line.split()[1]) for line in c.camera_log()
            if line.startswith("bulb ") and line != "bulb open"]
    if len(held) != 1 or not 2000 <= held[0] < 2300:
        raise AssertionError("the camera held its shutter for %r ms" % held)
    after = shutter_of(described(c))["value"]
    if after != before:
        raise AssertionError("the shutter speed is %r after the bulb, was %r" % (after, before))
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(host.pictures,
                                                                   "IMG_0002.jpg"))


def live_messages(c, count, seconds=10):
    """The first `count` messages of the host's live-view channel: (kind, body)."""
    channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    channel.settimeout(seconds)
    channel.connect(os.path.join(c.env["XDG_RUNTIME_DIR"], "Oculatra.live"))
    reader = channel.makefile("rb")
    messages = []
    try:
        for _ in range(count):
            kind, length = struct.unpack("<II", reader.read(8))
            messages.append((kind, reader.read(length)))
    finally:
        reader.close()
        channel.close()
    return messages


def case_live_view_of_a_camera_without_it(c, host):
    messages = live_messages(c, 2)
    if messages != [(1, b"1"), (3, b"This camera has no live view")]:
        raise AssertionError("the live-view channel said %r" % messages)
    live_messages(c, 2)  # told again to the next viewer, without asking the camera again
    host.wait_for_log(r"live view: This camera has no live view")
    if host.log().count("the camera has no live view") != 1:
        raise AssertionError("the camera was asked more than once:\n" + host.log())
    saved = os.path.join(host.pictures, "IMG_0001.jpg")
    c.expect([], out="Success, image saved as: %s\n" % saved)


def mjpeg_part(response):
    """The next JPEG of a multipart/x-mixed-replace response."""
    line = response.readline()
    while line == b"\r\n":
        line = response.readline()
    if line != b"--frame\r\n":
        raise AssertionError("not a part: %r" % line)
    length = 0
    for line in iter(response.readline, b"\r\n"):
        name, value = line.decode().split(":", 1)
        if name.lower() == "content-length":
            length = int(value)
    data = response.read(length)
    if not data.startswith(b"\xff\xd8"):
        raise AssertionError("a part that is not a JPEG")
    return data


def wait_for_camera_log(c, line, seconds=10):
    deadline = time.monotonic() + seconds
    while line not in c.camera_log():
        if time.monotonic() > deadline:
            raise AssertionError("the camera's log has no %r: %r" % (line, c.camera_log()))
        time.sleep(0.05)


def case_live_view_through_the_web(c, host):
    host.stop()
    c.camera(liveview=1)  # read when the camera is opened
    host = Host([c.host_path, "--model", MODEL, "--port", PORT], c.host_env, c.workdir)
    c.cleanups.append(host.stop)
    host.wait_for_log(r"connected: camera")
    web = subprocess.Popen([c.web_path, "--listen", "127.0.0.1:0"], env=c.env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    c.cleanups.append(lambda: (web.terminate(), web.wait()))
    port = int(re.search(r":(\d+)/", web.stdout.readline()).group(1))
    viewer = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    viewer.request("GET", "/live.mjpg", headers={"Host": "127.0.0.1:%d" % port})
    response = viewer.getresponse()
    if response.status != 200:
        raise AssertionError("/live.mjpg: %d %r" % (response.status, response.read()))
    frames = [mjpeg_part(response) for _ in range(5)]
    if len(set(frames)) != 5:
        raise AssertionError("the frames do not change")
    wait_for_camera_log(c, "liveview on")
    # A release in the middle: saved as always, and the frames come back.
    saved = os.path.join(host.pictures, "IMG_0001.jpg")
    c.expect([], out="Success, image saved as: %s\n" % saved)
    mjpeg_part(response)
    viewer.close()
    # Nobody watches: the camera's live view ends.
    wait_for_camera_log(c, "liveview off", seconds=6)


def case_a_raw_stays_with_its_shot_in_its_directory(c, host):
    """A RAW+JPEG release, the output directory changed at once and a release
    there: the RAW, 1.5 s behind its JPEG, lies beside its own JPEG; the next
    customer's directory holds only its own picture; the program after each
    shot is told each directory's shot with its own files."""
    c.camera(raw=1500)
    first, second = host.pictures, os.path.join(c.workdir, "next-customer")
    os.mkdir(second)
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(first, "IMG_0001.jpg"))
    c.camera(raw=-1)
    c.expect(["-o", second], out="Success, image saved as: %s\n" %
             os.path.join(second, "IMG_0001.jpg"))
    host.wait_for_log(r"saved \S+\.DNG as %s" % re.escape(os.path.join(first, "IMG_0001.dng")),
                      20)
    expect_names = {first: ["IMG_0001.dng", "IMG_0001.jpg"], second: ["IMG_0001.jpg"]}
    for folder, names in expect_names.items():
        if sorted(os.listdir(folder)) != names:
            raise AssertionError("%s holds %s" % (folder, sorted(os.listdir(folder))))
    host.wait_for_count(r"record_shot: recorded shot 1", 2, 20)
    with open(os.path.join(c.workdir, "shots")) as f:
        told = sorted(f.read().splitlines())
    wanted = sorted(["1|release|%s %s" % (os.path.join(first, "IMG_0001.jpg"),
                                          os.path.join(first, "IMG_0001.dng")),
                     "1|release|%s" % os.path.join(second, "IMG_0001.jpg")])
    if told != wanted:
        raise AssertionError("the program was told %r" % told)
    c.all_deleted(3)


def case_a_saved_file_is_deleted_by_the_next_host(c, host):
    """A release, and the host stopped before it deletes the picture from
    the camera: the next host neither fetches it again nor forgets it, but
    deletes it (the card would fill, restart after restart)."""
    c.camera(deldelay=5000)  # a delete begun before the stop never ends
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(host.pictures, "IMG_0001.jpg"))
    host.stop()  # within the 2 s before its deletes start
    if c.deleted():
        raise AssertionError("deleted before the stop: %s" % c.deleted())
    c.camera(deldelay=0)
    host = Host([c.host_path, "--model", MODEL, "--port", PORT, "--verbose"], c.host_env,
                c.workdir)
    c.cleanups.append(host.stop)
    host.wait_for_log(r"1 files owed from before are fetched again from the camera or deleted")
    host.wait_for_log(r"deleted \S+/%s from the camera" % re.escape(c.taken()[0]))
    if sorted(os.listdir(host.pictures)) != ["IMG_0001.jpg"]:
        raise AssertionError("fetched again: %s" % sorted(os.listdir(host.pictures)))


def case_state_files_that_are_not_regular_files(c, host):
    """What stands under the host's state files but a regular file (a FIFO,
    a directory) is refused with why at start, and the host serves on."""
    c.expect([], out_pattern=r"Success, image saved as: .*IMG_0001\.jpg\n")
    c.all_deleted(1)
    host.stop()
    state = os.path.join(c.workdir, ".local", "state", "oculatra")
    names = sorted(os.listdir(state))
    if "picture-numbers" not in names and not any(n.startswith("owed-") for n in names):
        raise AssertionError("no state files to plant over: %s" % names)
    for number, name in enumerate(names):
        os.remove(os.path.join(state, name))
        if number % 2 == 0:
            os.mkfifo(os.path.join(state, name))
        else:
            os.mkdir(os.path.join(state, name))
    host = Host([c.host_path, "--model", MODEL, "--port", PORT], c.host_env, c.workdir,
                ready_seconds=10)
    c.cleanups.append(host.stop)
    host.wait_for_log(r"connected: camera")
    c.expect([], out_pattern=r"Success, image saved as: .*IMG_0002\.jpg\n")
    host.wait_for_count(r"is not a regular file", len(names))


def card_listed(host):
    """Waits for the host's first listing of the card (a host that lists none,
    as earlier builds, is given the few seconds it took)."""
    try:
        host.wait_for_log(r"the camera's card holds \d+ files", 10)
    except AssertionError:
        pass


def next_host(c, *extra, ready_seconds=60):
    """Another host on the same camera and state, stopped when the case ends."""
    host = Host([c.host_path, "--model", MODEL, "--port", PORT] + list(extra), c.host_env,
                c.workdir, ready_seconds=ready_seconds)
    c.cleanups.append(host.stop)
    return host


def saved_pictures(folder):
    return sorted(name for name in os.listdir(folder) if not name.startswith("."))


def case_a_picture_taken_as_the_host_is_killed_is_saved_by_the_next(c, host):
    """The host killed -9 the moment the camera took the picture of a release
    (before it heard of it): the next host finds it on the card and saves it,
    once, and deletes it from the camera."""
    card_listed(host)
    c.camera(delay=40)  # a slow link: the picture is long on its way
    release = subprocess.Popen([c.tool], env=c.env, cwd=c.workdir, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    c.cleanups.append(release.kill)
    deadline = time.monotonic() + 20
    while not c.taken() and time.monotonic() < deadline:
        time.sleep(0.01)
    host.process.kill()
    killed = time.monotonic()
    if not c.taken():
        raise AssertionError("the camera took no picture")
    _, err = release.communicate(timeout=70)
    # The library sees the host gone at its next look, not after 60 s.
    if time.monotonic() - killed > 3 or err != "Timeout waiting for image to be saved\n":
        raise AssertionError("the release ended %.1f s after the kill: %r" % (
            time.monotonic() - killed, err))
    c.camera(delay=0)
    host = next_host(c)
    host.wait_for_log(r"%s is on the camera and no host saved it" % re.escape(c.taken()[0]), 30)
    host.wait_for_log(r"saved \S+/%s \(taken on the camera\) as %s" % (
        re.escape(c.taken()[0]), re.escape(os.path.join(host.pictures, "IMG_0001.jpg"))), 30)
    c.all_deleted(1)
    if saved_pictures(host.pictures) != ["IMG_0001.jpg"]:
        raise AssertionError("saved: %s" % saved_pictures(host.pictures))


def case_a_capture_given_up_on_is_saved_by_the_next_worker(c, host):
    """A capture that outlasts its deadline: the worker is replaced, the
    release fails, and the picture the camera took all the same is saved by
    the next worker, which lists the card."""
    card_listed(host)
    c.camera(delay=300)  # the capture itself outlasts its second
    run, _ = c.run()
    if run.stdout.startswith("Success"):
        raise AssertionError("the release succeeded: %s" % run.stdout)
    host.wait_for_log(r"did not finish the capture in time: worker replaced")
    c.camera(delay=0)
    if len(c.taken()) != 1:
        raise AssertionError("taken: %s" % c.taken())
    host.wait_for_log(r"saved \S+/%s \(taken on the camera\) as %s" % (
        re.escape(c.taken()[0]), re.escape(os.path.join(host.pictures, "IMG_0001.jpg"))), 30)
    c.all_deleted(1)


def case_shots_taken_while_no_host_ran(c, host):
    """Shots taken on the body while no host ran (a RAW+JPEG pair) are saved
    by the next host as one shot; what was on the card before the first host
    ever saw it stays there, unfetched."""
    card_listed(host)
    host.stop()
    folder = os.path.dirname(c.sample)
    now = int(time.time())
    with open(c.control_path + ".card", "a") as card:
        card.write("add 100OCULA OLD_0001.JPG %d %s\n" % (now - 86400, c.sample))
        card.write("add 100OCULA OFF_0001.JPG %d %s\n" % (now, c.sample))
        card.write("add 100OCULA OFF_0001.DNG %d %s\n" % (now, os.path.join(folder, "SAMPLE.DNG")))
    host = next_host(c, "--verbose")
    for name, saved in (("OFF_0001.JPG", "IMG_0001.jpg"), ("OFF_0001.DNG", "IMG_0001.dng")):
        host.wait_for_log(r"saved \S+/%s \(taken on the camera\) as %s" % (
            re.escape(name), re.escape(os.path.join(host.pictures, saved))), 30)
    host.wait_for_log(r"deleted \S+/OFF_0001.DNG from the camera")
    host.wait_for_log(r"deleted \S+/OFF_0001.JPG from the camera")
    host.wait_for_log(r"the camera's card holds \d+ files, 2 of them new")
    if saved_pictures(host.pictures) != ["IMG_0001.dng", "IMG_0001.jpg"]:
        raise AssertionError("saved: %s" % saved_pictures(host.pictures))
    if "OLD_0001.JPG" in c.deleted():
        raise AssertionError("a picture from before was taken off the card")


def case_a_file_the_camera_will_not_delete_is_not_fetched_again(c, host):
    """A saved picture whose delete the camera refuses (write-protected), and
    that libgphoto2 reports deleted: the next host's listing finds it there
    still and deletes it again, and never takes it for a new shot to save
    twice."""
    card_listed(host)
    c.camera(protect=1)
    c.expect([], out="Success, image saved as: %s\n" % os.path.join(host.pictures, "IMG_0001.jpg"))
    # libgphoto2 reports the refused delete as done.
    host.wait_for_log(r"deleted \S+/%s from the camera" % re.escape(c.taken()[0]), 15)
    host.stop()
    host = next_host(c, "--verbose")
    host.wait_for_log(r"%s is on the camera still" % re.escape(c.taken()[0]), 30)
    host.wait_for_log(r"the camera's card holds \d+ files, none of them new", 30)
    if saved_pictures(host.pictures) != ["IMG_0001.jpg"]:
        raise AssertionError("saved again: %s" % saved_pictures(host.pictures))


def other_body(c, name, serial, *host_args):
    """A host named `name` for another virtual body: its own serial number,
    card and control file. Returns the host and the body's control path."""
    control = os.path.join(c.workdir, "vcamera-" + name)
    env = dict(c.host_env, VCAMERA_CONTROL=control, VCAMERA_SERIAL=serial)
    host = Host([c.host_path, "--name", name] + list(host_args), env, c.workdir,
                log_name=name + ".log")
    c.cleanups.append(host.stop)
    return host, control


def release_on(c, camera):
    run = subprocess.run([c.tool], capture_output=True, text=True, cwd=c.workdir, timeout=60,
                         env=dict(c.env, OCULATRA_CAMERA=camera))
    return run.stdout + run.stderr


def captures_of(control):
    try:
        with open(control + ".log") as log:
            return [line for line in log.read().split("\n") if line.startswith("captured ")]
    except FileNotFoundError:
        return []


def case_two_bodies_bound_to_their_serials(c, host):
    """Two bodies of one model, each bound to its host by its serial number
    (read once it is open: the virtual camera's port names no USB device), a
    third host bound to a serial that its body does not have, and a file
    owed by one camera saved by that camera's host alone after a restart."""
    host.wait_for_log(r"Oculatra@left: connected: camera 'USB PTP Class Camera' on usb:001,001")
    right, right_control = other_body(c, "right", "R-2", "--serial", "R-2")
    right.wait_for_log(r"Oculatra@right: connected: camera")
    wrong, _ = other_body(c, "wrong", "R-3", "--serial", "1")
    wrong.wait_for_log(r"camera 'USB PTP Class Camera' on usb:001,001 has serial number R-3, not 1:"
                       r" closed again")
    pictures = os.path.join(c.workdir, "Pictures", "Oculatra")
    for camera in ("left", "right"):
        said = release_on(c, camera)
        expected = "Success, image saved as: %s\n" % os.path.join(pictures, camera, "IMG_0001.jpg")
        if said != expected:
            raise AssertionError("%s: %r, expected %r" % (camera, said, expected))
    said = release_on(c, "wrong")
    if said != "Camera is not connected\n":
        raise AssertionError("the host of the wrong body: %r" % said)
    if len(c.taken()) != 1 or len(captures_of(right_control)) != 1:
        raise AssertionError("captures: left %s, right %s" % (c.taken(), captures_of(right_control)))
    if "connected: camera" in wrong.log():
        raise AssertionError("the wrong body was taken: %s" % wrong.log())
    # Shot on the right body while its host is stopped: its next host saves
    # it into the right camera's folder, under the right camera's numbers.
    card_listed(right)
    right.stop()
    with open(right_control + ".card", "a") as card:
        card.write("add 100OCULA OFF_0001.JPG %d %s\n" % (int(time.time()), c.sample))
    right, _ = other_body(c, "right", "R-2", "--serial", "R-2")
    right.wait_for_log(r"saved \S+/OFF_0001.JPG \(taken on the camera\) as %s" % re.escape(
        os.path.join(pictures, "right", "IMG_0002.jpg")), 30)
    if saved_pictures(os.path.join(pictures, "left")) != ["IMG_0001.jpg"]:
        raise AssertionError("left: %s" % saved_pictures(os.path.join(pictures, "left")))


def case_detected_and_listed_without_a_model(c, host):
    host.wait_for_log(r"connected: camera 'USB PTP Class Camera' on usb:001,001")
    listed = subprocess.run([c.host_path, "--list-cameras"], capture_output=True, text=True,
                            env=c.host_env, timeout=30)
    # The virtual camera's port names no USB device: no serial before it is opened.
    if (listed.returncode, listed.stdout) != (0, "USB PTP Class Camera\tusb:001,001\t\n"):
        raise AssertionError("--list-cameras: %d %r %s" % (
            listed.returncode, listed.stdout, listed.stderr))
    c.expect([], out_pattern=r"Success, image saved as: .*IMG_0001\.jpg\n")


def case_model_alone(c, host):
    host.wait_for_log(r"connected: camera 'USB PTP Class Camera' on usb:")
    c.expect([], out_pattern=r"Success, image saved as: .*IMG_0001\.jpg\n")


def case_no_camera(c, host):
    c.expect([], out="", err="Camera is not connected\n")
    c.expect(["-q", "-n"], out="Output directory: %s\n" % host.pictures)


VIRTUAL = [
    ("CameraChannelDescribesAndSets", [], case_camera_channel),
    ("BatteryIsoAndABracket", [], case_battery_iso_and_a_bracket),
    ("BulbHeldAsLongAsAsked", [], case_bulb),
    ("PingAndOutputDirectory", [], case_ping_and_output_directory),
    ("SettingsValidAndRefused", [], case_settings_valid_and_refused),
    ("ReleaseCarriesTheComment", [], case_release_carries_the_comment),
    ("ReleaseWithoutCommentIsByteForByte", [], case_release_without_comment_is_byte_for_byte),
    ("WebcamThreeShots", [], case_webcam_three_shots),
    ("BodyShotsWhileIdle", [], case_body_shots_while_idle),
    ("BodyShotRawPlusJpeg", [], case_body_shot_raw_plus_jpeg),
    ("BodyShotAndTheProgramAfterIt", ["--on-saved", RECORD_SHOT],
     case_body_shot_and_the_program_after_it),
    ("BodyShotDuringAWebcamRun", [], case_body_shot_during_a_webcam_run),
    ("BodyShotKeptOnCard", ["--keep-on-card"], case_body_shot_kept_on_card),
    ("KeepOnCard", ["--keep-on-card"], case_keep_on_card),
    ("WorkerStoppedDuringCapture", ["--capture-timeout", "2"], case_worker_stopped_during_capture),
    ("WorkerStoppedDuringSetting", [], case_worker_stopped_during_setting),
    ("WorkerKilledWhileIdle", [], case_worker_killed_while_idle),
    ("DurableDefaultDirectory", [], case_durable_default_directory),
    ("RelativeOutputDirectoryRefused", [], case_relative_directory_refused),
    ("UnplugWhileIdleReplugAtANewPort", [], lambda c, h: unplug_and_replug(c, h, "idle")),
    ("UnplugDuringASetting", [], lambda c, h: unplug_and_replug(c, h, "setting")),
    ("UnplugDuringACapture", [], lambda c, h: unplug_and_replug(c, h, "capture")),
    ("FullDiskKeepsThePictureOnTheCamera", [], case_full_disk),
    ("RawPlusJpegWithARaw400MsLate", [], lambda c, h: raw_plus_jpeg_late_raw(c, h, 400)),
    ("RawPlusJpegWithARaw1500MsLate", [], lambda c, h: raw_plus_jpeg_late_raw(c, h, 1500)),
    ("RawPlusJpegWithARaw10SLate", [], lambda c, h: raw_plus_jpeg_late_raw(c, h, 10000)),
    ("RawPlusJpegWithARaw70SLate", [], lambda c, h: raw_plus_jpeg_late_raw(c, h, 70000)),
    ("RawNamedByTheCapture", [], case_raw_named_by_the_capture),
    ("RawPlusJpegUnderAPatternAndTheProgramAfterIt",
     ["--filename", "shots/%n_%f", "--on-saved", RECORD_SHOT], case_raw_plus_jpeg_under_a_pattern),
    ("UnsaveableRawStaysOnTheCamera", [], case_unsaveable_raw_stays_on_camera),
    ("BurstOfBodyShots", [], case_burst_of_body_shots),
    ("SlowDeletes", [], case_slow_deletes),
    ("PropertyEventsDoNotHoldUpARelease", [], case_property_events),
    ("BigFileTakenOnTheBody", [], case_big_file),
    ("NumbersAfterTheHighestInTheDirectory", [], case_numbers_after_the_highest),
    ("StartUpFailureInTheJournal", [], case_start_up_failure_in_the_journal),
    ("StopClosesTheCamera", [], case_stop_closes_the_camera),
    ("StateFilesThatAreNotRegularFiles", [], case_state_files_that_are_not_regular_files),
    ("ASavedFileIsDeletedByTheNextHost", [], case_a_saved_file_is_deleted_by_the_next_host),
    ("ARawStaysWithItsShotInItsDirectory", ["--on-saved", RECORD_SHOT],
     case_a_raw_stays_with_its_shot_in_its_directory),
    ("APictureTakenAsTheHostIsKilledIsSavedByTheNext", [],
     case_a_picture_taken_as_the_host_is_killed_is_saved_by_the_next),
    ("ACaptureGivenUpOnIsSavedByTheNextWorker", ["--capture-timeout", "1"],
     case_a_capture_given_up_on_is_saved_by_the_next_worker),
    ("ShotsTakenWhileNoHostRan", [], case_shots_taken_while_no_host_ran),
    ("AFileTheCameraWillNotDeleteIsNotFetchedAgain", ["--verbose"],
     case_a_file_the_camera_will_not_delete_is_not_fetched_again),
    ("LiveViewOfACameraWithoutIt", [], case_live_view_of_a_camera_without_it),
    ("LiveViewThroughTheWeb", [], case_live_view_through_the_web),
]
# Host arguments replace the usual --model and --port.
ALONE = [("ModelAlone", ["--model", MODEL], case_model_alone),
         ("DetectedAndListedWithoutAModel", [], case_detected_and_listed_without_a_model),
         ("TwoBodiesBoundToTheirSerials", ["--name", "left", "--serial", "1"],
          case_two_bodies_bound_to_their_serials)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--exiv2", default="exiv2")
    parser.add_argument("--vcamera", help="prefix of the libgphoto2 with the virtual camera")
    parser.add_argument("--web", help="OculatraWeb, for the live-view row")
    parser.add_argument("--only", help="run the rows whose names contain this")
    args = parser.parse_args()
    args.host, args.tool, args.sim = (os.path.abspath(p) for p in (args.host, args.tool, args.sim))

    rows = []
    if args.vcamera:
        virtual_env, sample = real_host.prepare_vcamera(args.vcamera, args.sim, args.tool)
        for name, host_args, body in VIRTUAL:
            if body is case_live_view_through_the_web and not args.web:
                continue
            rows.append((name, ["--model", MODEL, "--port", PORT] + host_args, virtual_env, body))
        for name, host_args, body in ALONE:
            rows.append((name, host_args, virtual_env, body))
    # Debian's own libgphoto2 and no camera at all.
    rows.append(("NoCameraWithStockLibgphoto2", [], {}, case_no_camera))

    if args.only:
        rows = [row for row in rows if args.only in row[0]]
    failed = 0
    for name, host_args, extra_env, body in rows:
        with tempfile.TemporaryDirectory(prefix="oculatra-real-") as workdir:
            runtime = os.path.join(workdir, "runtime")
            os.mkdir(runtime, 0o700)
            # A home of its own: the default pictures directory lies there.
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=workdir)
            env.pop("XDG_CONFIG_HOME", None)
            tool_env = dict(env)
            env.update(extra_env)
            control = os.path.join(workdir, "vcamera")
            env["VCAMERA_CONTROL"] = control
            case = Case(name, tool_env, args.tool, workdir, args.exiv2)
            case.sample = args.vcamera and sample
            case.control, case.control_path, case.cleanups = {}, control, []
            case.host_path, case.host_env = args.host, env
            case.web_path = args.web and os.path.abspath(args.web)
            host = Host([args.host] + host_args, env, workdir)
            try:
                if extra_env:
                    host.wait_for_log(r"connected: camera")
                body(case, host)
                print("ok    %s" % name)
            except (AssertionError, subprocess.TimeoutExpired) as problem:
                failed += 1
                print("FAIL  %s: %s\n%s" % (name, problem, host.log()))
            finally:
                host.stop()
                for cleanup in case.cleanups:
                    cleanup()
                if getattr(case, "replug_seconds", None) is not None:
                    print("      first saved picture %.1f s after the replug" % case.replug_seconds)
    print("%d of %d cases passed" % (len(rows) - failed, len(rows)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
