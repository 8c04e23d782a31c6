#!/usr/bin/env python3
"""A rig's node against a real Mosquitto broker with a password file and an
ACL: an OculatraWeb joined to the rig with two named OculatraSim hosts, and
the coordinator's orders sent with mosquitto_pub, as the rig's README shows.
Each case starts its own broker on a free loopback port."""

import argparse
import hashlib
import http.client
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import emulated_network

ARGS = None
RIG = "studio"
NODE = "node-1"
SECRET = "coordinator-secret"
NODE_SECRET = "node-secret"
TOKEN = "a-token-of-the-rig-nodes"

ACL = """# The coordinator orders; each node tells its own state and shots only.
user coordinator
topic readwrite oculatra/#

pattern read oculatra/#
pattern write oculatra/+/nodes/%u/status
pattern write oculatra/+/cameras/%u/+/status
pattern write oculatra/+/cameras/%u/+/shot
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, root, port=None, listen="127.0.0.1", nodes=(NODE,), tls=None):
        """`tls` (certificate, key): an mqtts listener too, on `tls_port`."""
        self.root, self.port, self.listen = root, port or free_port(), listen
        self.tls_port = free_port() if tls else None
        passwords = os.path.join(root, "passwords")
        if not os.path.exists(passwords):
            open(passwords, "w").close()
            for user, secret in [("coordinator", SECRET)] + [(n, NODE_SECRET) for n in nodes]:
                subprocess.run(["mosquitto_passwd", "-b", passwords, user, secret], check=True,
                               capture_output=True)
            os.chmod(passwords, 0o600)
            with open(os.path.join(root, "acl"), "w") as acl:
                acl.write(ACL)
        config = os.path.join(root, "mosquitto.conf")
        with open(config, "w") as f:
            # Run as root, the broker would become the user "mosquitto", who
            # cannot read the test's private files: it stays the test's user.
            f.write("listener %d %s\nallow_anonymous false\npassword_file %s\n"
                    "acl_file %s\npersistence false\nuser %s\n" % (
                        self.port, listen, passwords, os.path.join(root, "acl"),
                        pwd.getpwuid(os.geteuid()).pw_name))
            if tls:
                f.write("listener %d %s\ncertfile %s\nkeyfile %s\n" % (self.tls_port, listen, *tls))
        self.log = open(os.path.join(root, "broker.log"), "a")
        self.process = subprocess.Popen([ARGS.mosquitto, "-c", config], stdout=self.log,
                                        stderr=self.log)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((self.listen, self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("the broker did not start")
                time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


class Watcher:
    """Every message of the rig, as the coordinator sees it."""

    def __init__(self, broker):
        self.messages = []
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", broker.listen, "-p", str(broker.port), "-u", "coordinator", "-P", SECRET, "-V",
             "mqttv5", "-t", "oculatra/%s/#" % RIG, "-F", "%t %p"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            self.messages.append((topic, payload))

    def wait(self, check, seconds=15, what="a message"):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = []
            for topic, payload in list(self.messages):
                try:
                    value = json.loads(payload)
                except ValueError:
                    continue  # what the flood cases send
                if isinstance(value, dict):
                    found.append((topic, value))
            result = check(found)
            if result:
                return result
            time.sleep(0.05)
        raise AssertionError("never saw %s; saw %s" % (what, self.messages[-10:]))

    def shots(self, found, round_number):
        return {t.split("/")[4]: p for t, p in found
                if t.endswith("/shot") and p.get("round") == round_number}

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Node:
    """An OculatraWeb in the rig, with its cameras' hosts."""

    def __init__(self, *args, **kwargs):
        self.hosts, self.process = [], None
        try:
            self.start(*args, **kwargs)
        except BaseException:
            self.kill()  # what started of it does not outlive the case
            raise

    def kill(self):
        for process in self.hosts + ([self.process] if self.process else []):
            if process.poll() is None:
                process.kill()
            process.wait()

    def start(self, root, broker, password=NODE_SECRET, cameras=("left", "right"),
                 token_file=None, node=NODE, namespace=None, address="127.0.0.1",
                 sim_args=None, mqtt=None, web_args=()):
        inside = ["ip", "netns", "exec", namespace] if namespace else []
        runtime = os.path.join(root, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=root)
        self.hosts, self.folders = [], {}
        for name in cameras:
            self.folders[name] = os.path.join(root, "pictures-" + name)
            os.makedirs(self.folders[name], exist_ok=True)
            host = subprocess.Popen(inside + [ARGS.sim, "--name", name, "--output-dir", self.folders[name],
                                     "--save-delay", "100", *(sim_args or {}).get(name, [])],
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, env=self.env, text=True)
            assert "ready" in host.stdout.readline()
            self.hosts.append(host)
        password_file = os.path.join(root, "node-password")
        with open(password_file, "w") as f:
            f.write(password + "\n")
        os.chmod(password_file, 0o600)
        self.log_path = os.path.join(root, "web.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            inside + [ARGS.web, "--listen", address + ":0", "--mqtt",
                      mqtt or "mqtt://%s:%d" % (broker.listen, broker.port), *web_args,
                      "--rig", RIG, "--node", node, "--mqtt-password-file", password_file,
             *(["--token-file", token_file] if token_file else [])],
            stdout=subprocess.PIPE, stderr=self.log, env=self.env, text=True)
        line = self.process.stdout.readline()
        self.port = int(re.search(r"serving https?://[0-9.]+:(\d+)/", line).group(1))

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()

    def status_took(self):
        start = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request("GET", "/api/status", headers={"Host": "127.0.0.1:%d" % self.port})
        status = connection.getresponse().status
        connection.close()
        assert status == 200
        return time.monotonic() - start

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        status = self.process.wait(timeout=30)
        self.process.stdout.close()
        self.log.close()
        if sig == signal.SIGTERM and status != 0:
            raise AssertionError("OculatraWeb ended with %d: %s" % (status, self.log_text()))
        for host in self.hosts:
            host.terminate()
            host.wait()
            host.stdout.close()


def publish(broker, topic, payload, user="coordinator", secret=SECRET, *extra):
    return subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-u", user, "-P", secret,
                           "-V", "mqttv5", "-q", "1", "-t", "oculatra/%s/%s" % (RIG, topic),
                           *extra, "-m" if payload is not None else "-l",
                           *([payload] if payload is not None else [])],
                          capture_output=True, text=True, timeout=30)


def now_ms():
    return int(time.time() * 1000)


def ready(found):
    states = {t.split("/")[4]: p["state"] for t, p in found if t.endswith("/status")
              and "/cameras/" in t}
    return states.get("left") == "ready" and states.get("right") == "ready"


class WithBroker(unittest.TestCase):
    """A broker, a watcher of the whole rig, and the node once started."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="oculatra-rig-")
        self.root = self.temp.name
        self.broker = self.make_broker()
        self.watcher = Watcher(self.broker)
        self.node = None

    def make_broker(self):
        return Broker(self.root)

    def tearDown(self):
        if self.node is not None and self.node.process.poll() is None:
            self.node.stop()
        self.watcher.stop()
        self.broker.stop()
        self.temp.cleanup()

    def start_node(self, **kwargs):
        self.node = Node(self.root, self.broker, **kwargs)
        self.watcher.wait(ready, what="both cameras ready")


class NodeCases(WithBroker):
    """The node, ordered with mosquitto_pub."""

    def test_a_round_at_an_instant_saves_every_camera_with_its_checksum(self):
        self.start_node()
        node_status = self.watcher.wait(
            lambda f: [p for t, p in f if t.endswith("/nodes/%s/status" % NODE)
                       and p.get("state") == "online"], what="the node online")[-1]
        self.assertEqual(sorted(node_status["cameras"]), ["left", "right"])
        self.assertIn("clock_synced", node_status)
        at = now_ms() + 1000
        publish(self.broker, "release", json.dumps({"round": 1, "at": at, "comment": "rig"}))
        shots = self.watcher.wait(lambda f: len(self.watcher.shots(f, 1)) == 2 and
                                  self.watcher.shots(f, 1), what="two shots")
        for name, shot in shots.items():
            self.assertEqual(shot["node"], NODE)
            self.assertEqual(shot["at"], at)
            self.assertTrue(shot["saved"].startswith(self.node.folders[name]), shot)
            # Fired at its instant, on this machine's clock, within a few ms.
            self.assertLess(abs(shot["fired_at"] - at * 1000), 20000, shot)
            self.assertGreaterEqual(shot["fired_at"], at * 1000)
            [entry] = shot["files"]
            with open(entry["path"], "rb") as f:
                data = f.read()
            self.assertEqual((entry["bytes"], entry["sha256"]),
                             (len(data), hashlib.sha256(data).hexdigest()))
            self.assertIn(b"rig", data)  # the round's comment
        # Replayed: not fired twice. In the past: refused, per camera.
        publish(self.broker, "release", json.dumps({"round": 1}))
        publish(self.broker, "cameras/%s/left/release" % NODE,
                json.dumps({"round": 2, "at": now_ms() - 3000}))
        replayed = self.watcher.wait(
            lambda f: [p for t, p in f if t.endswith("/shot") and p.get("error") ==
                       "round 1 was fired already"], what="the replay refused")
        self.assertEqual(len(replayed), 2)
        late = self.watcher.wait(lambda f: self.watcher.shots(f, 2), what="the late round")
        self.assertEqual(list(late), ["left"])
        self.assertRegex(late["left"]["error"], r"round 2 was due \d+ ms ago: not fired late")
        for name in ("left", "right"):
            self.assertEqual(len(os.listdir(self.node.folders[name])), 1, name)

    def test_live_view_is_paused_while_a_camera_is_armed(self):
        self.start_node()

        def still():
            connection = http.client.HTTPConnection("127.0.0.1", self.node.port, timeout=10)
            connection.request("GET", "/live.jpg?camera=left",
                               headers={"Host": "127.0.0.1:%d" % self.node.port})
            answer = connection.getresponse()
            result = answer.status, answer.read()
            connection.close()
            return result

        self.assertEqual(still()[0], 200)
        publish(self.broker, "release", json.dumps({"round": 1, "at": now_ms() + 2500}))
        deadline = time.monotonic() + 2
        while True:
            status, body = still()
            if status == 503:
                break
            self.assertLess(time.monotonic(), deadline, "live view went on while armed")
            time.sleep(0.05)
        self.assertIn(b"Live view is paused: the camera is armed for a release", body)
        self.watcher.wait(lambda f: len(self.watcher.shots(f, 1)) == 2, what="the round")
        deadline = time.monotonic() + 5
        while still()[0] != 200:
            self.assertLess(time.monotonic(), deadline, "live view never came back")
            time.sleep(0.1)

    def test_the_acl_keeps_a_node_from_ordering_and_a_wrong_password_out(self):
        self.start_node()
        # Another local user, without the rig's passwords, reaches nothing through the broker.
        stranger = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "mosquitto_pub", "-p", str(self.broker.port), "-V", "mqttv5",
                                   "-t", "oculatra/%s/release" % RIG, "-m", '{"round": 4}'],
                                  capture_output=True, text=True, timeout=30, cwd="/")
        self.assertNotEqual(stranger.returncode, 0)
        self.assertIn("not authorised", (stranger.stdout + stranger.stderr).lower().replace(
            "authorized", "authorised"))
        publish(self.broker, "release", json.dumps({"round": 5}), NODE, NODE_SECRET)
        publish(self.broker, "cameras/%s/left/release" % NODE, json.dumps({"round": 6}), NODE,
                NODE_SECRET)
        time.sleep(1.5)
        self.assertEqual([t for t, _ in self.watcher.messages if t.endswith("/shot")], [])
        for name in ("left", "right"):
            self.assertEqual(os.listdir(self.node.folders[name]), [], name)
        self.node.stop()
        wrong = Node(os.path.join(self.root), self.broker, password="not-the-password",
                     cameras=())
        deadline = time.monotonic() + 10
        while "refused the node" not in wrong.log_text():
            self.assertLess(time.monotonic(), deadline, wrong.log_text())
            time.sleep(0.05)
        self.assertIn("Not authorized", wrong.log_text())
        wrong.stop()

    def test_a_node_gone_is_offline_and_one_back_after_the_broker_restarts(self):
        self.start_node()
        self.node.stop(signal.SIGKILL)
        started = time.monotonic()
        self.watcher.wait(lambda f: [p for t, p in f if t.endswith("/nodes/%s/status" % NODE)
                                     and p == {"state": "offline"}], seconds=15,
                          what="the node offline")
        self.assertLess(time.monotonic() - started, 9, "within the keepalive and a half")
        # A broker restarted: the node connects again and tells its state again.
        self.start_node()
        self.broker.stop()
        self.watcher.stop()
        self.broker = Broker(self.root, self.broker.port)
        self.watcher = Watcher(self.broker)
        self.watcher.wait(ready, seconds=40, what="the cameras again")
        publish(self.broker, "release", json.dumps({"round": 1}))
        self.assertEqual(len(self.watcher.wait(lambda f: len(self.watcher.shots(f, 1)) == 2 and
                                               self.watcher.shots(f, 1), what="the round")), 2)

    def test_settings_reach_each_camera_and_a_refusal_is_its_last_error(self):
        # The left camera's host refuses every shutter step.
        self.start_node(sim_args={"left": ["--reply", "shutter=0"]})
        publish(self.broker, "settings", json.dumps({"zoom": 1, "shutter": 2, "comment": "lab"}))

        def errors(found):
            last = {}
            for topic, status in found:
                if topic.endswith("/status") and "/cameras/" in topic:
                    last[topic.split("/")[4]] = status.get("last_error")
            return last if last.get("left") else None

        self.assertEqual(self.watcher.wait(errors, what="the refusal in left's status"),
                         {"left": "Error setting shutter speed, error: 4", "right": ""})
        publish(self.broker, "release", json.dumps({"round": 1}))
        shots = self.watcher.wait(lambda f: len(self.watcher.shots(f, 1)) == 2 and
                                  self.watcher.shots(f, 1), what="the round")
        with open(shots["right"]["saved"], "rb") as f:
            self.assertIn(b"lab", f.read())  # the comment the settings set
        # The camera's own settings by name; a name it has not is its last error.
        publish(self.broker, "cameras/%s/left/settings" % NODE,
                json.dumps({"set": {"iso": "800", "flash": "on"}}))
        self.assertEqual(self.watcher.wait(
            lambda f: [p["last_error"] for t, p in f if t.endswith("/left/status") and
                       p.get("last_error", "").startswith("flash")], what="the refused name")[-1],
            "flash: no setting named flash")
        # The shot took a tenth of a percent of right's battery, told within 5 s.
        status = self.watcher.wait(
            lambda f: [p for t, p in f if t.endswith("/right/status") and p.get("battery") == 99],
            seconds=15, what="the battery in right's status")[-1]
        self.assertGreater(status["card_free"], 0)
        bad = publish(self.broker, "cameras/%s/left/settings" % NODE, json.dumps({"zoom": -1}))
        self.assertEqual(bad.returncode, 0)
        deadline = time.monotonic() + 10
        while "settings" not in self.node.log_text() or "dropped" not in self.node.log_text():
            self.assertLess(time.monotonic(), deadline, self.node.log_text())
            time.sleep(0.05)

    def test_floods_and_huge_messages_leave_the_node_answering(self):
        self.start_node()
        lines = "\n".join(["{not json", "[]", '{"round": "x"}', "\x00\xff", '{"round": -1}'] * 200)
        pub = ["mosquitto_pub", "-p", str(self.broker.port), "-u", "coordinator", "-P", SECRET,
               "-V", "mqttv5", "-t", "oculatra/%s/release" % RIG]
        flooder = subprocess.Popen(pub + ["-l"], stdin=subprocess.PIPE, text=True)
        huge = os.path.join(self.root, "huge")
        with open(huge, "w") as f:
            f.write('{"round": 9, "pad": "' + "x" * (10 << 20) + '"}')
        subprocess.run(pub + ["-f", huge], capture_output=True, timeout=60)
        took = []
        flooder.stdin.write(lines + "\n")
        flooder.stdin.close()
        for _ in range(20):
            took.append(self.node.status_took())
        flooder.wait(timeout=60)
        took.sort()
        self.assertLess(took[len(took) // 2], 0.05, took)
        self.assertIn("a message from the rig was dropped", self.node.log_text())
        self.assertLess(self.node.log_text().count("was dropped"), 5, "told once, not each time")
        # Still in the rig: the next round is whole.
        publish(self.broker, "release", json.dumps({"round": 3}))
        self.assertEqual(len(self.watcher.wait(lambda f: len(self.watcher.shots(f, 3)) == 2 and
                                               self.watcher.shots(f, 3), what="the round")), 2)


class CoordinatorCases(WithBroker):
    """OculatraRig against the same broker and node."""

    def secret_file(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, 0o600)
        return path

    def coordinator(self, *args, token=None, timeout=120):
        secret = self.secret_file("coordinator-password", SECRET)
        tokens = ["--token-file", self.secret_file("coordinator-token", token)] if token else []
        return subprocess.run([ARGS.rig, "--mqtt", "mqtt://127.0.0.1:%d" % self.broker.port,
                               "--rig", RIG, "--mqtt-password-file", secret, *tokens, *args],
                              capture_output=True, text=True, timeout=timeout)

    def test_a_round_gathered_with_the_nodes_token_and_continued(self):
        token = "a-token-of-the-rig-nodes"
        self.start_node(token_file=self.secret_file("node-token", token))
        gathered = os.path.join(self.root, "gathered")
        run = self.coordinator("release", "--expect", "2", "--gather", gathered, token=token)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        folder = os.path.join(gathered, "1")
        self.assertEqual(sorted(os.listdir(folder)),
                         ["manifest.json", NODE + "-left.jpg", NODE + "-right.jpg"])
        with open(os.path.join(folder, "manifest.json")) as f:
            manifest = json.load(f)
        for camera in manifest["cameras"]:
            with open(os.path.join(folder, "%s-%s.jpg" % (NODE, camera["camera"])), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(),
                                 camera["files"][0]["sha256"])
        # Again: what is there is kept; one with other contents is never written over.
        before = os.stat(os.path.join(folder, NODE + "-left.jpg")).st_ino
        again = self.coordinator("gather", "--round", "1", "--to", gathered, token=token)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual(os.stat(os.path.join(folder, NODE + "-left.jpg")).st_ino, before)
        with open(os.path.join(folder, NODE + "-right.jpg"), "wb") as f:
            f.write(b"not the picture")
        spoiled = self.coordinator("gather", "--round", "1", "--to", gathered, token=token)
        self.assertEqual(spoiled.returncode, 1)
        self.assertIn("is there already with other contents: not written over", spoiled.stdout)
        # Without the nodes' token nothing comes.
        elsewhere = os.path.join(self.root, "elsewhere")
        refused = self.coordinator("gather", "--round", "1", "--to", elsewhere)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("the node answered 401", refused.stdout)
        self.assertEqual(sorted(os.listdir(os.path.join(elsewhere, "1"))), ["manifest.json"])

    def test_status_then_a_round_with_its_manifest(self):
        self.start_node()
        status = self.coordinator("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        rows = sorted(line.split("\t")[:6] for line in status.stdout.splitlines())
        self.assertEqual(rows, [[NODE, "left", "ready", "OculatraSim", "0", "0"],
                                [NODE, "right", "ready", "OculatraSim", "0", "0"]])
        manifest = os.path.join(self.root, "round.json")
        run = self.coordinator("release", "--at", "+1", "--expect", "2", "--comment", "take 1",
                               "--manifest", manifest)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        lines = run.stdout.splitlines()
        self.assertEqual(sorted(l.split("\t")[:2] for l in lines[:2]),
                         [[NODE + "/left", "saved"], [NODE + "/right", "saved"]])
        self.assertRegex(lines[2], r"^skew\t\d+\.\d{3} ms across 2 cameras$")
        with open(manifest) as f:
            written = json.load(f)
        self.assertEqual(written["round"], 1)
        self.assertEqual(written["comment"], "take 1")
        self.assertEqual(len(written["cameras"]), 2)
        for camera in written["cameras"]:
            [entry] = camera["files"]
            with open(entry["path"], "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), entry["sha256"])
            self.assertTrue(camera["web"].startswith("http://127.0.0.1:"))
        # The next round's number is the one after.
        again = self.coordinator("release", "--cameras", NODE + "/left")
        self.assertEqual((again.returncode, again.stdout.split("\t")[:2]),
                         (0, [NODE + "/left", "saved"]), again.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.node.folders["left"], "IMG_0002.jpg")))
        self.assertEqual(self.coordinator("release", "--manifest", manifest).returncode, 1,
                         "a manifest is never overwritten")

    def test_the_pre_flight_names_what_is_missing_and_fires_nothing(self):
        self.start_node()
        right = self.node.hosts[1]
        right.terminate()
        right.wait()
        self.watcher.wait(lambda f: [p for t, p in f if t.endswith("/right/status")
                                     and p["state"] == "offline"], what="right offline")
        run = self.coordinator("release", "--expect", "2")
        self.assertEqual(run.returncode, 3, run.stdout + run.stderr)
        self.assertIn("not ready: %s/right: offline" % NODE, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(os.listdir(self.node.folders["left"]), [], "nothing was fired")
        missing = self.coordinator("release", "--cameras", "%s/left,%s/top" % (NODE, NODE))
        self.assertEqual(missing.returncode, 3)
        self.assertIn("not ready: %s/top: not in the rig" % NODE, missing.stderr)
        # The whole node gone: every camera of it offline, whatever it last said.
        self.node.stop(signal.SIGKILL)
        self.watcher.wait(lambda f: [p for t, p in f if t.endswith("/nodes/%s/status" % NODE)
                                     and p == {"state": "offline"}], what="the node offline")
        status = self.coordinator("status")
        self.assertEqual(sorted(line.split("\t")[2] for line in status.stdout.splitlines()),
                         ["offline", "offline"])
        run = self.coordinator("release", "--cameras", NODE + "/left")
        self.assertEqual(run.returncode, 3)
        self.assertIn("not ready: %s/left: offline" % NODE, run.stderr)


def make_certificates(folder, name):
    """A CA of its own and a certificate it signs for this machine's loopback."""
    ca, ca_key = os.path.join(folder, name + "-ca.pem"), os.path.join(folder, name + "-ca.key")
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    request, extensions = os.path.join(folder, name + ".csr"), os.path.join(folder, name + ".ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for command in (["req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                     "-subj", "/CN=%s test CA" % name],
                    ["req", *ec, "-keyout", key, "-out", request, "-subj", "/CN=localhost"],
                    ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
                     "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions]):
        subprocess.run(["openssl", *command], check=True, capture_output=True)
    return ca, cert, key


class TlsCases(WithBroker):
    """The broker over mqtts and the nodes' pictures over HTTPS, each checked
    against a CA of the test's own."""

    def make_broker(self):
        self.ca, cert, key = make_certificates(self.root, "rig")
        self.stranger_ca = make_certificates(self.root, "stranger")[0]
        self.tls = ["--tls-cert", cert, "--tls-key", key]
        self.token = os.path.join(self.root, "token")
        with open(self.token, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(self.token, 0o600)
        return Broker(self.root, tls=(cert, key))

    def mqtts(self):
        return "mqtts://127.0.0.1:%d" % self.broker.tls_port

    def coordinator(self, *args, trusted):
        secret = os.path.join(self.root, "coordinator-password")
        with open(secret, "w") as f:
            f.write(SECRET + "\n")
        os.chmod(secret, 0o600)
        # Where the nodes' HTTPS certificates are checked: OpenSSL's own variable.
        env = dict(os.environ, SSL_CERT_FILE=trusted)
        return subprocess.run([ARGS.rig, "--mqtt", self.mqtts(), "--mqtt-cafile", self.ca,
                               "--rig", RIG, "--mqtt-password-file", secret, "--token-file",
                               self.token, *args], capture_output=True, text=True, timeout=120,
                              env=env)

    def test_a_round_over_mqtts_gathered_over_https(self):
        self.node = Node(self.root, self.broker, token_file=self.token, mqtt=self.mqtts(),
                         web_args=["--mqtt-cafile", self.ca, *self.tls])
        self.watcher.wait(ready, what="both cameras ready over mqtts")
        gathered = os.path.join(self.root, "gathered")
        run = self.coordinator("release", "--expect", "2", "--gather", gathered, trusted=self.ca)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(os.path.join(gathered, "1", "manifest.json")) as f:
            manifest = json.load(f)
        for camera in manifest["cameras"]:
            self.assertTrue(camera["web"].startswith("https://127.0.0.1:"), camera)
            with open(os.path.join(gathered, "1", "%s-%s.jpg" % (NODE, camera["camera"])),
                      "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(),
                                 camera["files"][0]["sha256"])
        # A node whose certificate this coordinator does not trust gives it nothing.
        elsewhere = os.path.join(self.root, "elsewhere")
        refused = self.coordinator("gather", "--round", "1", "--to", elsewhere,
                                   trusted=self.stranger_ca)
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("certificate verify failed", refused.stdout)
        self.assertEqual(os.listdir(os.path.join(elsewhere, "1")), ["manifest.json"])

    def test_a_broker_not_signed_by_the_nodes_ca_is_never_joined(self):
        self.node = Node(self.root, self.broker, mqtt=self.mqtts(), cameras=(),
                         web_args=["--mqtt-cafile", self.stranger_ca])
        deadline = time.monotonic() + 10
        while "certificate verify failed" not in self.node.log_text():
            self.assertLess(time.monotonic(), deadline, self.node.log_text())
            time.sleep(0.05)
        time.sleep(3.5)  # two more tries, at 1 s and 2 s of backoff: told once
        self.assertEqual(self.node.log_text().count("certificate verify failed"), 1,
                         self.node.log_text())
        self.assertEqual([t for t, _ in self.watcher.messages if "/nodes/" in t], [])


@unittest.skipUnless(emulated_network.available(), "needs root, ip and vde's wirefilter")
class NetworkCases(unittest.TestCase):
    """Two machines as network namespaces on a bridge, one behind a link of
    20 ms +/- 10 ms each way, each node with two cameras; the broker and the
    coordinator on the machine the test runs on."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="oculatra-rig-net-")
        self.network = emulated_network.Network()
        self.nodes = []
        self.broker = None
        try:
            self.broker = Broker(self.temp.name, listen=self.network.address, nodes=("n1", "n2"))
            token = os.path.join(self.temp.name, "token")
            with open(token, "w") as f:
                f.write(TOKEN + "\n")
            os.chmod(token, 0o600)
            for name, delay in (("n1", None), ("n2", "20+10")):
                namespace, address = self.network.add_host(delay)
                root = os.path.join(self.temp.name, name)
                os.makedirs(root)
                self.nodes.append(Node(root, self.broker, token_file=token, node=name,
                                       namespace=namespace, address=address))
        except Exception:
            self.tearDown()
            raise

    def tearDown(self):
        for node in self.nodes:
            if node.process.poll() is None:
                node.stop()
        if self.broker is not None:
            self.broker.stop()
        self.network.close()
        self.temp.cleanup()

    def coordinator(self, *args):
        secret = os.path.join(self.temp.name, "coordinator-password")
        with open(secret, "w") as f:
            f.write(SECRET + "\n")
        os.chmod(secret, 0o600)
        return subprocess.run([ARGS.rig, "--mqtt", "mqtt://%s:%d" % (self.network.address,
                                                                       self.broker.port),
                               "--rig", RIG, "--mqtt-password-file", secret, "--token-file",
                               os.path.join(self.temp.name, "token"), *args],
                              capture_output=True, text=True, timeout=180)

    def test_a_round_across_machines_fires_together_and_gathers_every_file(self):
        deadline = time.monotonic() + 30
        while True:
            status = self.coordinator("status")
            states = sorted(line.split("\t")[2] for line in status.stdout.splitlines())
            if states == ["ready"] * 4:
                break
            self.assertLess(time.monotonic(), deadline, status.stdout + status.stderr)
            time.sleep(0.5)
        gathered = os.path.join(self.temp.name, "gathered")
        run = self.coordinator("release", "--at", "+2", "--expect", "4", "--gather", gathered)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        skew = re.search(r"^skew\t([0-9.]+) ms across 4 cameras$", run.stdout, re.M)
        self.assertIsNotNone(skew, run.stdout)
        # One clock for both machines here: what is left is the nodes' own wake-up.
        self.assertLess(float(skew.group(1)), 25.0, run.stdout)
        self.assertEqual(sorted(os.listdir(os.path.join(gathered, "1"))),
                         ["manifest.json", "n1-left.jpg", "n1-right.jpg", "n2-left.jpg",
                          "n2-right.jpg"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--mosquitto", default="mosquitto", help="the broker's program")
    parser.add_argument("--rig", required=True, help="OculatraRig")
    ARGS, rest = parser.parse_known_args()
    ARGS.web, ARGS.sim, ARGS.rig = (os.path.abspath(p) for p in (ARGS.web, ARGS.sim, ARGS.rig))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
