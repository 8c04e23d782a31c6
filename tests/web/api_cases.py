#!/usr/bin/env python3
"""OculatraWeb's JSON API against a real OculatraSim: each case is one row of
the table below, with a web server and a host of its own."""

import argparse
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


class Server:
    """An OculatraWeb in the case's runtime directory."""

    def __init__(self, web, env, args=(), tls_context=None):
        args = list(args) if "--listen" in args else ["--listen", "127.0.0.1:0", *args]
        self.process = subprocess.Popen([web, *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                        text=True)
        line = self.process.stdout.readline()
        found = re.search(r"serving (https?)://(\S+?):(\d+)/", line)
        if not found:
            raise AssertionError("OculatraWeb did not start: %r %s" % (
                line, self.process.stderr.read()))
        self.scheme, self.host, self.port = found.group(1), found.group(2), int(found.group(3))
        self.tls_context = tls_context

    def connection(self):
        address = "127.0.0.1" if self.host in ("0.0.0.0", "[::]") else self.host.strip("[]")
        if self.scheme == "https":
            return http.client.HTTPSConnection(address, self.port, timeout=90,
                                               context=self.tls_context)
        return http.client.HTTPConnection(address, self.port, timeout=90)

    def request(self, method, path, body=None, headers=None, host=None):
        connection = self.connection()
        sent = {"Host": host or "127.0.0.1:%d" % self.port}
        sent.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            sent.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, dict(response.getheaders()), data

    def json(self, method, path, body=None, **kwargs):
        status, headers, data = self.request(method, path, body, **kwargs)
        if "application/json" not in headers.get("Content-Type", ""):
            raise AssertionError("%s %s: not JSON (%d %r)" % (method, path, status, data[:80]))
        return status, json.loads(data)

    def wait_status(self, key, value, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.json("GET", "/api/status")[1][key] == value:
                return
            time.sleep(0.05)
        raise AssertionError("the status's %s never became %r: %r" % (
            key, value, self.json("GET", "/api/status")[1]))

    def wait_state(self, state, seconds=10):
        self.wait_status("state", state, seconds)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("OculatraWeb did not stop on SIGTERM")
        return self.process.returncode


class Sim:
    def __init__(self, sim, env, pictures, args=()):
        self.process = subprocess.Popen([sim, "--output-dir", pictures, *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=env, text=True)
        if "ready" not in self.process.stdout.readline():
            raise AssertionError("OculatraSim did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


def forged_progressive(jpeg, width, height):
    """`jpeg` whose frame header claims to be progressive, of width x height."""
    data = bytearray(jpeg)
    at = 2
    while data[at + 1] not in (0xC0, 0xC1, 0xC2):
        at += 2 + int.from_bytes(data[at + 2:at + 4], "big")
    data[at + 1] = 0xC2
    data[at + 5:at + 9] = height.to_bytes(2, "big") + width.to_bytes(2, "big")
    return bytes(data)


def expect(got, wanted, what):
    if got != wanted:
        raise AssertionError("%s: %r, expected %r" % (what, got, wanted))


def case_states(c):
    web = c.web()
    web.wait_state("Oculatra is not running")  # no host yet
    for args, state in ((["--camera", "disconnected"], "Camera is not connected"),
                        (["--camera", "busy"], "Busy"), ([], "Ready")):
        sim = c.sim(args)
        web.wait_state(state)
        sim.stop()
    web.wait_state("Oculatra is not running")


def case_release_and_its_picture(c):
    c.sim()
    web = c.web()
    web.wait_state("Ready")
    status, body = web.json("POST", "/api/release", {"comment": "from the web"})
    expect(status, 200, "release")
    picture = body["picture"]
    expect(picture["path"], os.path.join(c.pictures, "IMG_0001.jpg"), "the saved path")
    status, headers, data = web.request("GET", "/pictures/IMG_0001.jpg")
    with open(picture["path"], "rb") as saved:
        expect((status, data), (200, saved.read()), "the picture served")
    expect(headers["Content-Type"], "image/jpeg", "its type")
    if b"from the web" not in data:
        raise AssertionError("the comment did not reach the picture")
    status, headers, thumb = web.request("GET", "/thumbs/IMG_0001.jpg")
    expect((status, headers["Content-Type"], thumb[:2]), (200, "image/jpeg", b"\xff\xd8"),
           "the thumbnail")
    status, body = web.json("GET", "/api/status")
    expect(body["lastPicture"]["path"], picture["path"], "the status's last picture")
    status, body = web.json("GET", "/api/pictures?limit=5")
    expect([p["name"] for p in body["pictures"]], ["IMG_0001.jpg"], "the picture list")
    expect(web.json("GET", "/api/pictures?limit=0")[0], 400, "a limit of 0")


def case_one_release_at_a_time(c):
    c.sim(["--save-delay", "1500"])
    web = c.web()
    web.wait_state("Ready")
    results = {}

    def release():
        results["first"] = web.json("POST", "/api/release", {})

    first = threading.Thread(target=release)
    first.start()
    web.wait_state("Busy", 5)
    expect(web.json("POST", "/api/release", {})[0], 409, "a second release")
    expect(web.json("POST", "/api/settings", {"shutter": 1})[0], 409, "a setting meanwhile")
    started = time.monotonic()
    expect(web.json("GET", "/api/status")[0], 200, "the status meanwhile")
    if time.monotonic() - started > 0.5:
        raise AssertionError("the status waited for the release")
    first.join()
    expect(results["first"][0], 200, "the first release")


def case_settings_accepted_and_refused(c):
    c.sim(["--reply", "aperture=0"])
    web = c.web()
    web.wait_state("Ready")
    expect(web.json("POST", "/api/settings", {"zoom": 2, "shutter": 3}), (200, {"status": 0}),
           "zoom and shutter")
    expect(web.json("POST", "/api/settings", {"aperture": 1}),
           (502, {"error": "Error setting aperture, error: 4", "status": 4}), "a refused aperture")
    expect(web.json("POST", "/api/settings", {"shutter": -1}),
           (502, {"error": "Error setting shutter speed, error: 4", "status": 4}), "shutter -1")
    expect(web.json("POST", "/api/comment", {"comment": "x" * 256}),
           (502, {"error": "Error setting comment, error: 9", "status": 9}), "a long comment")
    expect(web.json("POST", "/api/output-dir", {"path": "relative"}),
           (502, {"error": "Error setting output directory, error: 8", "status": 8}),
           "a relative directory")
    other = os.path.join(c.workdir, "other")
    os.mkdir(other)
    expect(web.json("POST", "/api/output-dir", {"path": other})[0], 200, "another directory")
    web.wait_status("outputDir", other)


def case_the_camera_in_its_own_words(c):
    web = c.web()
    expect(web.json("GET", "/api/camera"), (503, {"error": "Oculatra is not running"}),
           "no host")
    c.sim(["--battery", "30"])
    web.wait_state("Ready")
    status, body = web.json("GET", "/api/camera")
    expect((status, body["camera"]["battery"]), (200, {"percent": 30, "level": "30%"}),
           "the battery")
    expect(web.json("POST", "/api/settings", {"shutter": 12})[0], 200, "a shutter step")
    status, body = web.json("POST", "/api/camera/settings", {"name": "iso", "value": "800"})
    settings = {s["name"]: s for s in body["camera"]["settings"]}
    expect((status, settings["iso"]["value"], settings["shutterspeed"]["value"]),
           (200, "800", "1/125"), "ISO by name; the step's label")
    for request, answer, what in (
            ({"name": "iso", "value": "150"},
             (409, {"error": "'150' is not one of iso's choices"}), "not a choice"),
            ({"name": "serialnumber", "value": "1"},
             (409, {"error": "serialnumber is read-only"}), "read-only"),
            ({"name": "iso"}, (400, {"error": "give 'name' and 'value' (a string or a number)"}),
             "no value"),
            ({"name": "iso", "value": ["800"]},
             (400, {"error": "give 'name' and 'value' (a string or a number)"}), "a list")):
        expect(web.json("POST", "/api/camera/settings", request), answer, what)


def case_bulb_and_bracket(c):
    c.sim()
    web = c.web()
    web.wait_state("Ready")
    expect(web.json("POST", "/api/camera/settings", {"name": "shutterspeed", "value": "1/125"})[0],
           200, "the speed to bracket around")
    started = time.monotonic()
    status, body = web.json("POST", "/api/bulb", {"seconds": 1.5})
    expect((status, body), (200, {"group": 1, "pictures": [
        os.path.join(c.pictures, "IMG_0001.jpg")]}), "a bulb of 1.5 s")
    if time.monotonic() - started < 1.5:
        raise AssertionError("the bulb answered before its exposure ended")
    status, body = web.json("POST", "/api/bracket", {"count": 3, "ev": 2})
    expect((status, body), (200, {"group": 2, "pictures": [
        os.path.join(c.pictures, "IMG_%04d.jpg" % n) for n in (2, 3, 4)]}), "a bracket of 3")
    for path, request, answer, what in (
            ("/api/bulb", {"seconds": 0.5}, (409, {"error": "a bulb exposure is 1 s to 3600 s"}),
             "too short"),
            ("/api/bulb", {}, (400, {"error": "give 'seconds', 1 to 3600"}), "no seconds"),
            ("/api/bulb", {"seconds": "2"}, (400, {"error": "give 'seconds', 1 to 3600"}),
             "seconds as text"),
            ("/api/bracket", {"count": 4, "ev": 1},
             (409, {"error": "a bracket is 3, 5, 7 or 9 shots"}), "four shots"),
            ("/api/bracket", {"count": 3},
             (400, {"error": "give 'count' (3, 5, 7 or 9) and 'ev' (1/3 to 3 stops)"}), "no ev")):
        expect(web.json("POST", path, request), answer, what)


def wait_time_lapse(web, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        lapse = web.json("GET", "/api/timelapse")[1]
        if not lapse["running"]:
            return lapse
        time.sleep(0.1)
    raise AssertionError("the time-lapse never ended")


def case_time_lapse(c):
    sim = c.sim()
    web = c.web()
    web.wait_state("Ready")
    start = {"action": "start", "shots": 3, "interval": 0, "keepWebcam": True}
    expect(web.json("POST", "/api/timelapse", start)[0], 200, "the start")
    expect(web.json("POST", "/api/timelapse", start)[0], 409, "a second start meanwhile")
    lapse = wait_time_lapse(web)
    expect((lapse["shot"], lapse["shots"], lapse["error"]), (3, 3, ""), "the run")
    with open(os.path.join(c.pictures, "webcam.jpg"), "rb") as kept, \
            open(os.path.join(c.pictures, "IMG_0003.jpg"), "rb") as newest:
        expect(kept.read(), newest.read(), "webcam.jpg: the newest picture")
    names = [p["name"] for p in web.json("GET", "/api/pictures")[1]["pictures"]]
    expect(names, ["IMG_0003.jpg", "IMG_0002.jpg", "IMG_0001.jpg"], "the pictures, newest first")
    # The first failed release ends the run, reported in the tool's words.
    sim.stop()
    sim = c.sim(["--camera", "disconnected"])
    web.wait_state("Camera is not connected")
    start["shots"] = 5
    expect(web.json("POST", "/api/timelapse", start)[0], 200, "the second start")
    lapse = wait_time_lapse(web)
    expect((lapse["shot"], lapse["error"]), (1, "Camera is not connected"), "the failed run")
    # Between two shots the state is as fresh as when idle.
    sim.stop()
    sim = c.sim()
    web.wait_state("Ready")
    start.update(shots=2, interval=30)
    expect(web.json("POST", "/api/timelapse", start)[0], 200, "a slow run")
    time.sleep(1)
    sim.stop()
    web.wait_state("Oculatra is not running", 3)
    expect(web.json("POST", "/api/timelapse", {"action": "stop"})[0], 200, "its stop")


def case_bad_requests(c):
    c.sim()
    web = c.web()
    for body in ("{bad", "[1]", '"text"', '{"shutter": 1.5}', '{"shutter": "3"}',
                 '{"shutter": 4294967296}', '{"shutter": -2147483649}', '{}', '{"zoom": null}'):
        status, reply = web.json("POST", "/api/settings", body,
                                 headers={"Content-Type": "application/json"})
        expect(status, 400, "settings %s" % body)
        if not reply.get("error"):
            raise AssertionError("no message for %s" % body)
    expect(web.json("POST", "/api/timelapse", {"action": "start", "shots": 0, "interval": 1})[0],
           400, "a time-lapse of no shots")
    expect(web.json("GET", "/api/nothing")[0], 404, "an unknown path")
    status, _ = web.json("POST", "/api/comment", "x" * (65 * 1024))
    expect(status, 413, "a body over 64 KiB")
    # The same sent in chunks, with no length announced.
    with socket.create_connection(("127.0.0.1", web.port), timeout=10) as s:
        s.sendall(b"POST /api/comment HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  b"Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n" % web.port)
        for _ in range(70):
            s.sendall(b"400\r\n" + b"x" * 1024 + b"\r\n")
        s.sendall(b"0\r\n\r\n")
        reply = s.recv(4096).decode(errors="replace")
    if not reply.startswith("HTTP/1.1 413"):
        raise AssertionError("a chunked body over 64 KiB: %r" % reply[:60])


def case_pictures_only_from_the_output_directory(c):
    c.sim()
    web = c.web()
    web.wait_state("Ready")
    web.json("POST", "/api/release", {})
    secret = os.path.join(c.workdir, "secret.jpg")
    with open(secret, "wb") as f:
        f.write(b"\xff\xd8 not for the web")
    os.symlink(secret, os.path.join(c.pictures, "IMG_0099.jpg"))
    os.mkfifo(os.path.join(c.pictures, "IMG_0098.jpg"))
    for path in ("/pictures/../secret.jpg", "/pictures/%2e%2e/secret.jpg",
                 "/pictures/%2e%2e%2fsecret.jpg", "/pictures/..%2Fsecret.jpg",
                 "/pictures/%2Fetc%2Fpasswd", "/pictures//etc/passwd", "/pictures/IMG_0099.jpg",
                 "/thumbs/IMG_0099.jpg", "/pictures/IMG_0098.jpg", "/pictures/.",
                 "/pictures/%00", "/thumbs/..%2f..%2fetc%2fpasswd"):
        status, _, data = web.request("GET", path)
        if status == 200 or b"not for the web" in data or b"root:" in data:
            raise AssertionError("%s was served: %d %r" % (path, status, data[:40]))
    names = [p["name"] for p in web.json("GET", "/api/pictures")[1]["pictures"]]
    expect(names, ["IMG_0001.jpg"], "the listed pictures (no link, no FIFO)")


def case_pictures_in_folders(c):
    """A host that names pictures into folders: the release's picture, the
    list, the picture and its thumbnail by their path inside the directory,
    and a time-lapse's webcam.jpg in the directory itself."""
    c.sim(["--filename", "shots/%n"])
    web = c.web()
    web.wait_state("Ready")
    status, body = web.json("POST", "/api/release", {})
    expect((status, body["picture"]["name"]), (200, "shots/0001.jpg"), "the release's picture")
    expect(web.json("GET", "/api/status")[1]["lastPicture"]["name"], "shots/0001.jpg",
           "the status's last picture")
    for route in ("/pictures/shots%2F0001.jpg", "/pictures/shots/0001.jpg", "/thumbs/shots%2F0001.jpg"):
        status, headers, data = web.request("GET", route)
        expect((status, headers["Content-Type"], data[:2]), (200, "image/jpeg", b"\xff\xd8"), route)
    start = {"action": "start", "shots": 2, "interval": 0, "keepWebcam": True}
    expect(web.json("POST", "/api/timelapse", start)[0], 200, "the time-lapse")
    expect(wait_time_lapse(web)["error"], "", "the time-lapse")
    with open(os.path.join(c.pictures, "webcam.jpg"), "rb") as kept, \
            open(os.path.join(c.pictures, "shots", "0003.jpg"), "rb") as newest:
        expect(kept.read(), newest.read(), "webcam.jpg in the output directory")
    names = [p["name"] for p in web.json("GET", "/api/pictures")[1]["pictures"]]
    expect(sorted(names), ["shots/0001.jpg", "shots/0002.jpg", "shots/0003.jpg"], "the list")
    os.symlink(c.workdir, os.path.join(c.pictures, "shots", "up"))
    for route in ("/pictures/shots%2F..%2F..%2Fsecret", "/pictures/shots/up/pictures/shots/0001.jpg",
                  "/pictures/shots/.%2F0001.jpg", "/pictures/shots//0001.jpg"):
        expect(web.request("GET", route)[0], 404, route)


def case_picture_list_follows_the_directory(c):
    """Files added, renamed and removed behind the server's back, and a new
    output directory, are in the next listing."""
    c.sim()
    web = c.web()
    web.wait_state("Ready")

    def names():
        return [p["name"] for p in web.json("GET", "/api/pictures")[1]["pictures"]]

    def put(directory, name, mtime):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(b"\xff\xd8")
        os.utime(path, (mtime, mtime))
        return path

    put(c.pictures, "A.jpg", 1000)
    put(c.pictures, "B.jpg", 2000)
    expect(names(), ["B.jpg", "A.jpg"], "the first listing")
    os.utime(put(c.pictures, "C.jpg", 3000), (500, 500))
    os.remove(os.path.join(c.pictures, "A.jpg"))
    os.rename(os.path.join(c.pictures, "B.jpg"), os.path.join(c.pictures, "D.jpg"))
    put(c.pictures, "notes.txt", 4000)
    expect(names(), ["D.jpg", "C.jpg"], "after changes behind its back")
    web.json("POST", "/api/release", {})
    expect(names(), ["IMG_0001.jpg", "D.jpg", "C.jpg"], "a picture just taken")
    other = os.path.join(c.workdir, "other")
    os.mkdir(other)
    put(other, "E.jpg", 1000)
    expect(web.json("POST", "/api/output-dir", {"path": other})[0], 200, "another directory")
    web.wait_status("outputDir", other)
    expect(names(), ["E.jpg"], "the other directory")


def case_trickling_clients_do_not_lock_the_owner_out(c):
    """300 connections that send a byte a second: the owner is answered
    within a second all along, and the longest idle ones make room."""
    c.sim()
    web = c.web()
    head = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % web.port + b"a" * 4096
    slow = [socket.create_connection(("127.0.0.1", web.port), timeout=10) for _ in range(300)]
    stop = threading.Event()

    def trickle():
        at = 0
        while not stop.is_set():
            for s in slow:
                try:
                    s.send(head[at:at + 1])
                except OSError:
                    pass
            at += 1
            stop.wait(1)

    thread = threading.Thread(target=trickle)
    thread.start()
    try:
        # The trickle holds the server first, as an attack would (a server of
        # a thread per connection is out of threads by then).
        time.sleep(2)
        worst = 0
        for _ in range(20):
            started = time.monotonic()
            expect(web.json("GET", "/api/status")[0], 200, "the owner's status")
            worst = max(worst, time.monotonic() - started)
            time.sleep(0.2)
        if worst > 1:
            raise AssertionError("the owner waited %.2f s" % worst)
    finally:
        stop.set()
        thread.join()
    closed = 0
    for s in slow:
        s.setblocking(False)
        try:
            closed += s.recv(1) == b""
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    if closed < 300 - 256:
        raise AssertionError("only %d of the 300 were closed to make room" % closed)


def case_hosts_and_origins(c):
    c.sim()
    web = c.web()
    expect(web.json("GET", "/api/status", host="evil.example:%d" % web.port)[0], 403,
           "a rebound host name")
    expect(web.json("POST", "/api/release", {}, host="evil.example")[0], 403, "a POST to it")
    expect(web.json("GET", "/api/status", host="localhost:%d" % web.port)[0], 200, "localhost")
    expect(web.json("GET", "/api/status", host="127.0.0.1:1")[0], 403, "another port")
    origin = {"Origin": "http://evil.example"}
    expect(web.json("POST", "/api/settings", {"zoom": 1}, headers=origin)[0], 403,
           "a cross-site POST")
    same = {"Origin": "http://127.0.0.1:%d" % web.port}
    expect(web.json("POST", "/api/settings", {"zoom": 1}, headers=same)[0], 200,
           "a same-origin POST")
    # What a browser marks as asked for by anything but this origin (a page
    # on another port of this host is "same-site"): only a top-level
    # navigation to the page.
    web.json("POST", "/api/release", {})
    for site, path, mode, status in (
            ("cross-site", "/thumbs/IMG_0001.jpg", "no-cors", 403),
            ("cross-site", "/api/status", "cors", 403), ("cross-site", "/live.jpg", "no-cors", 403),
            ("cross-site", "/", "no-cors", 403), ("cross-site", "/", "navigate", 200),
            ("same-site", "/thumbs/IMG_0001.jpg", "no-cors", 403),
            ("same-site", "/pictures/IMG_0001.jpg", "no-cors", 403),
            ("same-site", "/live.jpg", "no-cors", 403), ("same-site", "/api/status", "cors", 403),
            ("same-site", "/", "navigate", 200),
            ("same-origin", "/api/status", "cors", 200),
            ("same-origin", "/thumbs/IMG_0001.jpg", "cors", 200),
            ("none", "/", "navigate", 200)):
        marked = {"Sec-Fetch-Site": site, "Sec-Fetch-Mode": mode}
        expect(web.request("GET", path, headers=marked)[0], status,
               "a %s %s request for %s" % (site, mode, path))
    # A change needs the JSON type, which no page elsewhere can send without
    # a preflight (never granted); a form's or a plain fetch's type is refused,
    # with an Origin or without one (old browsers send none on form posts).
    for path, body in (("/api/comment", '{"comment": "x"}'),
                       ("/api/output-dir", '{"path": "/tmp"}'), ("/api/release", "{}"),
                       ("/api/timelapse", '{"action": "start", "shots": 1, "interval": 0}')):
        for kind in ("text/plain", "application/x-www-form-urlencoded", "multipart/form-data",
                     None):
            sent = {"Content-Type": kind} if kind else {}
            expect(web.json("POST", path, body, headers=sent)[0], 415,
                   "POST %s as %s" % (path, kind))
    expect(os.listdir(c.pictures), ["IMG_0001.jpg"], "pictures after the refused posts")
    expect(web.json("GET", "/api/status")[1]["outputDir"], c.pictures, "the output directory")
    expect(web.json("POST", "/api/comment", '{"comment": "x"}',
                    headers={"Content-Type": "Application/JSON; charset=utf-8"})[0], 200,
           "the JSON type with a charset")


# A client run as another local user (nobody): each request's status and body.
OTHER_USER_CLIENT = r"""
import http.client, json, sys
port, requests = int(sys.argv[1]), json.loads(sys.argv[2])
answers = []
for method, path, body in requests:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request(method, path, body=body,
                       headers={"Host": "127.0.0.1:%d" % port, "Content-Type": "application/json"})
    response = connection.getresponse()
    answers.append([response.status, response.read().decode()])
print(json.dumps(answers))
"""


def case_another_local_user_is_refused(c):
    """Another user of this machine gets 403 for every path on loopback, and
    nothing it asks for happens; the owner is served as always."""
    c.sim()
    for listen in ("127.0.0.1:0", "[::1]:0"):
        web = c.web(["--listen", listen])
        web.wait_state("Ready")
        os.chmod(c.workdir, 0o755)  # the client only needs the script on its command line
        requests = [["GET", "/", None], ["GET", "/api/status", None], ["GET", "/api/cameras", None],
                    ["GET", "/api/status?camera=left", None],
                    ["POST", "/api/release", "{}"], ["POST", "/api/settings", '{"zoom": 1}'],
                    ["POST", "/api/output-dir", '{"path": "/tmp"}'],
                    ["GET", "/api/camera", None],
                    ["POST", "/api/camera/settings", '{"name": "iso", "value": "400"}'],
                    ["POST", "/api/bulb", '{"seconds": 1}'],
                    ["POST", "/api/bracket", '{"count": 3, "ev": 1}'],
                    ["GET", "/pictures/IMG_0001.jpg", None], ["GET", "/api/events", None],
                    ["GET", "/live.jpg", None], ["GET", "/live.mjpg", None]]
        host = "127.0.0.1" if listen.startswith("127") else "::1"
        script = OTHER_USER_CLIENT.replace('"127.0.0.1", port', '"%s", port' % host)
        run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              sys.executable, "-c", script, str(web.port), json.dumps(requests)],
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            raise AssertionError("the other user's client failed: %s" % run.stderr)
        for (method, path, _), (status, body) in zip(requests, json.loads(run.stdout)):
            expect((status, "the user who runs it" in body), (403, True),
                   "%s %s as another user on %s" % (method, path, listen))
        expect(os.listdir(c.pictures), [], "pictures after the other user's release")
        expect(web.json("GET", "/api/status", host="%s:%d" % (
            "127.0.0.1" if host == "127.0.0.1" else "[::1]", web.port))[0], 200, "the owner")
        web.stop()


def as_other_user(script, *args, timeout=60):
    """`script` run by Python as another local user (nobody)."""
    run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "/usr/bin/python3", "-c", script, *map(str, args)],
                         capture_output=True, text=True, timeout=timeout, cwd="/")
    if run.returncode != 0:
        raise AssertionError("the other user's client failed: %s" % run.stderr)
    return run.stdout


# Another user's request sent in full and its socket closed at once, while
# the server is stopped and cannot take the connection yet.
CLOSE_AT_ONCE = r"""
import socket, sys
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
body = b'{"path": "/tmp"}'
s.sendall(b"POST /api/output-dir HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
          b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (port, len(body)) + body)
s.close()
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"POST /api/release HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
          b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}" % port)
s.close()
print("sent")
"""


def client_states(port):
    """The states (/proc/net/tcp's hex codes) of the sockets connected to `port`."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return {row[3] for row in rows if int(row[2].split(":")[1], 16) == port}


def case_a_request_closed_at_once_is_not_roots(c):
    """Run as root, a request whose client closed before the connection was
    taken is refused: the kernel reports such a socket as root's, and it is
    nobody's. Root is warned at start."""
    c.sim()
    web = c.web()
    web.wait_state("Ready")
    web.process.send_signal(signal.SIGSTOP)
    try:
        expect(as_other_user(CLOSE_AT_ONCE, web.port).strip(), "sent", "the other user's client")
        # Once their FIN is acknowledged, the closed sockets are the kernel's
        # alone (TIME_WAIT, FIN-WAIT-2), reported as root's.
        deadline = time.monotonic() + 10
        while client_states(web.port) - {"05", "06"} and time.monotonic() < deadline:
            time.sleep(0.05)
        if client_states(web.port) - {"05", "06"}:
            raise AssertionError("the clients' sockets stayed in %s" % client_states(web.port))
    finally:
        web.process.send_signal(signal.SIGCONT)
    time.sleep(0.5)  # the server takes both connections and answers them
    expect(web.json("GET", "/api/status")[1]["outputDir"], c.pictures, "the output directory")
    expect(os.listdir(c.pictures), [], "pictures")
    web.stop()
    if os.geteuid() == 0 and "running as root" not in web.process.stderr.read():
        raise AssertionError("no warning at start as root")


# Another user refusing in a loop (the web bench runs it too).
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "refuse_in_a_loop.py")) as f:
    REFUSE_IN_A_LOOP = f.read()


def case_refusals_never_lock_the_owner_out(c):
    """While another user refuses in a loop, every one of the owner's 100
    new connections is answered."""
    c.sim()
    web = c.web()
    web.wait_state("Ready")
    attack = {}
    thread = threading.Thread(target=lambda: attack.update(
        sent=as_other_user(REFUSE_IN_A_LOOP, web.port, 8, timeout=60)))
    thread.start()
    try:
        time.sleep(2)  # the refused connections fill the table first
        answered = 0
        for _ in range(100):
            try:
                answered += web.json("GET", "/api/status")[0] == 200
            except (OSError, http.client.HTTPException):
                pass
    finally:
        thread.join()
    if int(attack.get("sent", "0")) < 1000:
        raise AssertionError("the attack made only %s connections" % attack.get("sent"))
    expect(answered, 100, "the owner's requests answered during the attack")


def case_a_decode_that_would_take_too_much_memory(c):
    """A thumbnail whose decode would allocate more than the bound is refused
    at once with why, and so again without another decode; a normal one
    beside it is not held up."""
    c.sim()
    web = c.web()
    web.wait_state("Ready")
    web.json("POST", "/api/release", {})
    with open(os.path.join(c.pictures, "IMG_0001.jpg"), "rb") as f:
        good = f.read()
    with open(os.path.join(c.pictures, "BOMB_0001.jpg"), "wb") as f:
        f.write(forged_progressive(good, 14000, 14000))
    for attempt in ("first", "second"):
        started = time.monotonic()
        status, body = web.json("GET", "/thumbs/BOMB_0001.jpg")
        took = time.monotonic() - started
        expect(status, 422, "the %s request" % attempt)
        if "more than the 256 MiB allowed" not in body["error"] or took > 1:
            raise AssertionError("%s request: %r after %.2f s" % (attempt, body, took))
    status, headers, _ = web.request("GET", "/thumbs/IMG_0001.jpg")
    expect((status, headers["Content-Type"]), (200, "image/jpeg"), "a normal thumbnail")
    web.stop()
    web = c.web(["--decode-limit", "1024"])
    expect(web.request("GET", "/thumbs/BOMB_0001.jpg")[0] != 422, True,
           "under a higher bound, it is tried")


def case_a_name_that_is_not_utf8(c):
    """A picture named by bytes that are not UTF-8 is listed with its name
    for display and its bytes for the address, and opens."""
    c.sim()
    web = c.web()
    web.wait_state("Ready")
    web.json("POST", "/api/release", {})
    with open(os.path.join(c.pictures, "IMG_0001.jpg"), "rb") as f:
        data = f.read()
    with open(os.path.join(os.fsencode(c.pictures), b"\xe9t\xe9_0001.jpg"), "wb") as f:
        f.write(data)
    listed = {p["ref"]: p for p in web.json("GET", "/api/pictures")[1]["pictures"]}
    expect(sorted(listed), ["%E9t%E9_0001.jpg", "IMG_0001.jpg"], "the refs listed")
    expect(listed["%E9t%E9_0001.jpg"]["name"], "\ufffdt\ufffd_0001.jpg", "its display name")
    status, _, served = web.request("GET", "/pictures/%E9t%E9_0001.jpg")
    expect((status, served == data), (200, True), "the picture by its ref")
    status, headers, _ = web.request("GET", "/thumbs/%E9t%E9_0001.jpg")
    expect((status, headers["Content-Type"]), (200, "image/jpeg"), "its thumbnail")
    expect(web.json("GET", "/api/status")[1]["lastPicture"]["ref"], "IMG_0001.jpg",
           "the last picture's ref")


def case_clients_side_by_side(c):
    """OculatraTest shoots 30 pictures while OculatraWeb watches and another
    process pings in a loop: each waits its turn, and every release is saved."""
    c.sim()
    web = c.web()
    web.wait_state("Ready")
    stop = threading.Event()

    def ping():
        while not stop.is_set():
            subprocess.run([c.tool_path, "-q", "-n"], env=c.env, capture_output=True, timeout=90)

    pinger = threading.Thread(target=ping)
    pinger.start()
    try:
        run = subprocess.run([c.tool_path, "-w", "30", "-i", "0"], env=c.env, cwd=c.workdir,
                             capture_output=True, text=True, timeout=300)
    finally:
        stop.set()
        pinger.join()
    expect((run.stdout.count("Image renamed 'webcam.jpg'"), run.stderr), (30, ""),
           "webcam shots beside the web server and a pinger")
    expect(web.json("GET", "/api/status")[0], 200, "the web server afterwards")


def case_every_camera_of_the_user(c):
    """Named hosts beside the default one: /api/cameras lists those that run
    (and follows one that stops), each route reaches the camera it names,
    and a name that is no camera's is a 404, not a path."""
    web = c.web()
    folders = {}
    for name in ("", "left", "right"):
        folders[name] = c.pictures if not name else os.path.join(c.workdir, "pictures-" + name)
        os.makedirs(folders[name], exist_ok=True)
        sim = Sim(c.sim_path, c.env, folders[name],
                  ["--save-delay", "50"] + (["--name", name] if name else []))
        c.running.append(sim)
        if name == "right":
            right = sim

    def listed():
        return [(e["name"], e["state"], e["model"], e["serial"])
                for e in web.json("GET", "/api/cameras")[1]["cameras"]]

    deadline = time.monotonic() + 10
    while listed() != [("", "Ready", "OculatraSim", "0"), ("left", "Ready", "OculatraSim", "0"),
                       ("right", "Ready", "OculatraSim", "0")]:
        if time.monotonic() > deadline:
            raise AssertionError("cameras: %s" % listed())
        time.sleep(0.1)
    for name in ("left", "right", ""):
        query = "?camera=" + name if name else ""
        status, body = web.json("POST", "/api/release" + query, {})
        expect((status, body["picture"]["path"]),
               (200, os.path.join(folders[name], "IMG_0001.jpg")), "release on %r" % name)
        status, body = web.json("GET", "/api/pictures" + query)
        expect((status, body["outputDir"], [p["name"] for p in body["pictures"]]),
               (200, folders[name], ["IMG_0001.jpg"]), "pictures of %r" % name)
        status, _, data = web.request("GET", "/pictures/IMG_0001.jpg" + query)
        expect((status, data[:2]), (200, b"\xff\xd8"), "a picture of %r" % name)
    newest = {e["name"]: e["newestPicture"]["name"]
              for e in web.json("GET", "/api/cameras")[1]["cameras"]}
    expect(newest, {"": "IMG_0001.jpg", "left": "IMG_0001.jpg", "right": "IMG_0001.jpg"},
           "each camera's newest picture")
    for name in ("nobody", "../runtime", "Left", "left/../right", "%2e%2e"):
        status, body = web.json("GET", "/api/status?camera=" + name)
        expect((status, "error" in body), (404, True), "status of camera %r" % name)
        status, body = web.json("POST", "/api/release?camera=" + name, {})
        expect(status, 404, "release on camera %r" % name)
    right.stop()
    deadline = time.monotonic() + 10
    while [e[0] for e in listed()] != ["", "left"]:
        if time.monotonic() > deadline:
            raise AssertionError("after right stopped: %s" % listed())
        time.sleep(0.1)
    deadline = time.monotonic() + 10
    while web.json("GET", "/api/status?camera=right")[1]["state"] != "Oculatra is not running":
        if time.monotonic() > deadline:
            raise AssertionError("a camera whose host stopped still shows as running")
        time.sleep(0.1)


def case_token_beyond_loopback(c):
    c.sim()
    token = os.path.join(c.workdir, "token")
    with open(token, "w") as f:
        f.write("s3cret-token-for-tests\n")
    os.chmod(token, 0o644)
    start = subprocess.run([c.web_path, "--listen", "0.0.0.0:0", "--token-file", token],
                           env=c.env, capture_output=True, text=True, timeout=10)
    expect((start.returncode, "mode 0600" in start.stderr), (1, True), "a token file open to all")
    start = subprocess.run([c.web_path, "--listen", "0.0.0.0:0"], env=c.env, capture_output=True,
                           text=True, timeout=10)
    expect((start.returncode, "needs --token-file" in start.stderr), (2, True), "no token file")
    os.chmod(token, 0o600)
    web = c.web(["--listen", "0.0.0.0:0", "--token-file", token])
    port = web.port
    expect(web.json("GET", "/api/status")[0], 401, "no token")
    expect(web.json("GET", "/api/status", headers={"Authorization": "Bearer wrong-token"})[0],
           403, "a wrong token")
    bearer = {"Authorization": "Bearer s3cret-token-for-tests"}
    expect(web.json("GET", "/api/status", headers=bearer)[0], 200, "the token")
    # The page holds no data: it is served without the token, which it then
    # takes from the address into the tab's storage, never into a cookie.
    expect(web.request("GET", "/")[0], 200, "the page without a token")
    status, headers, _ = web.request("GET", "/?token=s3cret-token-for-tests")
    expect((status, headers.get("Location"), "Set-Cookie" in headers),
           (303, "/#token=s3cret-token-for-tests", False), "the one-time token address")
    expect(web.json("GET", "/?token=wrong")[0], 403, "a page opened with a wrong token")
    for cookie in ("oculatra_token=s3cret-token-for-tests", "token=s3cret-token-for-tests"):
        expect(web.json("GET", "/api/status", headers={"Cookie": cookie})[0], 401,
               "the token in a cookie " + cookie)
    expect(web.json("GET", "/api/status?token=s3cret-token-for-tests")[0], 401,
           "the token in an API address")
    expect(web.json("GET", "/api/status", host="evil.example:%d" % port, headers=bearer)[0], 403,
           "a rebound name, even with the token")
    expect(web.json("GET", "/api/status", host="192.0.2.7:%d" % port, headers=bearer)[0], 200,
           "an address of the machine")


def case_https(c):
    """--tls-cert and --tls-key: the API and a picture over TLS (read and
    written in pieces, not by sendfile), plain HTTP refused on its port, and
    files that cannot serve refused at start."""
    c.sim()
    cert, key = os.path.join(c.workdir, "cert.pem"), os.path.join(c.workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    for args, code, words in (
            (["--tls-cert", cert], 2, "go together"),
            (["--tls-cert", cert, "--tls-key", cert], 1, "cannot use the key"),
            (["--tls-cert", os.path.join(c.workdir, "none.pem"), "--tls-key", key], 1,
             "cannot use the certificate")):
        start = subprocess.run([c.web_path, "--listen", "127.0.0.1:0", *args], env=c.env,
                               capture_output=True, text=True, timeout=10)
        expect((start.returncode, words in start.stderr), (code, True), "start with %s" % args)
    context = ssl.create_default_context(cafile=cert)
    web = c.web(["--tls-cert", cert, "--tls-key", key], tls_context=context)
    expect(web.scheme, "https", "the address it prints")
    web.wait_state("Ready")
    status, body = web.json("POST", "/api/release", {},
                            headers={"Origin": "https://127.0.0.1:%d" % web.port})
    expect(status, 200, "a release over HTTPS from the page's own origin")
    big = os.path.join(c.pictures, "BIG_0001.jpg")
    with open(body["picture"]["path"], "rb") as f:
        data = f.read() + os.urandom(3 * 1024 * 1024)  # past one piece
    with open(big, "wb") as f:
        f.write(data)
    status, _, served = web.request("GET", "/pictures/BIG_0001.jpg")
    expect((status, served == data), (200, True), "a 3 MB picture over HTTPS")
    with socket.create_connection(("127.0.0.1", web.port), timeout=10) as s:
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = s.recv(4096)
    if answer.startswith(b"HTTP/1.1 200"):
        raise AssertionError("plain HTTP was served on the HTTPS port")


class LiveStream:
    """A viewer of /live.mjpg: its parts, one JPEG each."""

    def __init__(self, web):
        self.connection = http.client.HTTPConnection("127.0.0.1", web.port, timeout=5)
        self.connection.request("GET", "/live.mjpg", headers={"Host": "127.0.0.1:%d" % web.port})
        self.response = self.connection.getresponse()
        expect(self.response.status, 200, "the live stream's status")
        expect(self.response.getheader("Content-Type"),
               "multipart/x-mixed-replace; boundary=frame", "its type")

    def frame(self):
        line = self.response.readline()
        while line == b"\r\n":
            line = self.response.readline()
        expect(line, b"--frame\r\n", "a part's boundary")
        headers = {}
        for line in iter(self.response.readline, b"\r\n"):
            name, value = line.decode().split(":", 1)
            headers[name.lower()] = value.strip()
        expect(headers["content-type"], "image/jpeg", "a part's type")
        data = self.response.read(int(headers["content-length"]))
        expect(data[:2], b"\xff\xd8", "a part is a JPEG")
        return data

    def close(self):
        self.connection.close()


def case_live_view(c):
    """Frames through /live.jpg and /live.mjpg; a release in the middle; the
    host stopped and started again under a viewer that stays."""
    c.sim()
    web = c.web()
    status, headers, still = web.request("GET", "/live.jpg")
    expect((status, headers["Content-Type"], still[:2]), (200, "image/jpeg", b"\xff\xd8"),
           "a still of the live view")
    viewer = LiveStream(web)
    try:
        frames = [viewer.frame() for _ in range(3)]
        if len(set(frames)) != 3:
            raise AssertionError("the frames do not change")
        status, body = web.json("POST", "/api/release", {})
        expect((status, os.path.basename(body["picture"]["path"])), (200, "IMG_0001.jpg"),
               "a release during live view")
        released = time.monotonic()
        viewer.frame()
        if time.monotonic() - released > 1:
            raise AssertionError("frames came back %.1f s after the release" % (
                time.monotonic() - released))
        c.running[0].stop()
        c.running.pop(0)
        expect(web.json("GET", "/live.jpg"), (503, {"error": "Oculatra is not running"}),
               "no host")
        c.sim()
        viewer.frame()  # within the stream's 5 s timeout
    finally:
        viewer.close()


def case_a_camera_without_live_view(c):
    c.sim(["--no-live-view"])
    web = c.web()
    for path in ("/live.jpg", "/live.mjpg"):
        expect(web.json("GET", path), (503, {"error": "This camera has no live view"}), path)
    expect(web.json("GET", "/api/status")[0], 200, "the status goes on")


def case_stops_cleanly_with_an_event_stream_open(c):
    c.sim()
    web = c.web()
    with socket.create_connection(("127.0.0.1", web.port), timeout=10) as s:
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % web.port)
        reply = s.recv(4096).decode(errors="replace")
        if "text/event-stream" not in reply:
            raise AssertionError("no event stream: %r" % reply[:200])
        started = time.monotonic()
        expect(web.stop(), 0, "the exit status on SIGTERM")
        if time.monotonic() - started > 5:
            raise AssertionError("stopping took %.1f s" % (time.monotonic() - started))


CASES = [
    ("StatusInEachState", case_states),
    ("ReleaseAndItsPictureServed", case_release_and_its_picture),
    ("TheCameraInItsOwnWords", case_the_camera_in_its_own_words),
    ("BulbAndBracket", case_bulb_and_bracket),
    ("EveryCameraOfTheUser", case_every_camera_of_the_user),
    ("OneReleaseAtATime", case_one_release_at_a_time),
    ("SettingsAcceptedAndRefused", case_settings_accepted_and_refused),
    ("TimeLapseKeepsWebcamJpgAndEndsAtAFailure", case_time_lapse),
    ("BadRequests", case_bad_requests),
    ("PicturesOnlyFromTheOutputDirectory", case_pictures_only_from_the_output_directory),
    ("PictureListFollowsTheDirectory", case_picture_list_follows_the_directory),
    ("PicturesInFolders", case_pictures_in_folders),
    ("HostsAndOrigins", case_hosts_and_origins),
    ("TricklingClientsDoNotLockTheOwnerOut", case_trickling_clients_do_not_lock_the_owner_out),
    ("AnotherLocalUserIsRefused", case_another_local_user_is_refused),
    ("ClientsSideBySide", case_clients_side_by_side),
    ("TokenBeyondLoopback", case_token_beyond_loopback),
    ("Https", case_https),
    ("ARequestClosedAtOnceIsNotRoots", case_a_request_closed_at_once_is_not_roots),
    ("RefusalsNeverLockTheOwnerOut", case_refusals_never_lock_the_owner_out),
    ("ADecodeThatWouldTakeTooMuchMemory", case_a_decode_that_would_take_too_much_memory),
    ("ANameThatIsNotUtf8", case_a_name_that_is_not_utf8),
    ("StopsCleanlyWithAnEventStreamOpen", case_stops_cleanly_with_an_event_stream_open),
    ("LiveView", case_live_view),
    ("ACameraWithoutLiveView", case_a_camera_without_live_view),
]


class Case:
    def __init__(self, args, workdir):
        self.web_path, self.sim_path, self.workdir = args.web, args.sim, workdir
        self.tool_path = os.path.abspath(args.tool)
        runtime = os.path.join(workdir, "runtime")
        os.mkdir(runtime, 0o700)
        self.pictures = os.path.join(workdir, "pictures")
        os.mkdir(self.pictures)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=workdir)
        self.running = []

    def sim(self, args=()):
        sim = Sim(self.sim_path, self.env, self.pictures, ["--save-delay", "50", *args])
        self.running.append(sim)
        return sim

    def web(self, args=(), tls_context=None):
        server = Server(self.web_path, self.env, args, tls_context)
        self.running.append(server)
        return server

    def cleanup(self):
        for process in reversed(self.running):
            try:
                process.stop()
            except AssertionError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--only")
    args = parser.parse_args()
    failed = 0
    rows = [row for row in CASES if not args.only or args.only in row[0]]
    for name, body in rows:
        with tempfile.TemporaryDirectory(prefix="oculatra-web-") as workdir:
            case = Case(args, workdir)
            try:
                body(case)
                print("ok    %s" % name)
            except (AssertionError, OSError, subprocess.TimeoutExpired) as problem:
                failed += 1
                print("FAIL  %s: %s" % (name, problem))
            finally:
                case.cleanup()
    print("%d of %d cases passed" % (len(rows) - failed, len(rows)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
