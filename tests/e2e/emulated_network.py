"""Machines of a test emulated as network namespaces on a bridge (root
only): each has its own address, and a link may be given a delay with jitter
by vde's wirefilter (this kernel has no netem). Everything made is removed
again by close()."""

import os
import shutil
import subprocess
import tempfile


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def available():
    return (os.geteuid() == 0 and shutil.which("ip") is not None and
            shutil.which("vde_switch") is not None and shutil.which("wirefilter") is not None)


class Network:
    def __init__(self):
        tag = os.getpid() % 100000
        self.prefix = "oc%d" % tag
        self.subnet = "10.%d.%d" % (20 + tag % 200, (tag // 200) % 250)
        self.bridge = self.prefix + "br"
        self.address = self.subnet + ".1"  # the machine the test runs on
        self.hosts, self.links, self.switches = [], [self.bridge], []
        self.dir = tempfile.mkdtemp(prefix="oculatra-net-")
        ip("link", "add", self.bridge, "type", "bridge")
        ip("addr", "add", self.address + "/24", "dev", self.bridge)
        ip("link", "set", self.bridge, "up")

    def add_host(self, delay=None):
        """A namespace with an address on the bridge; `delay` ("20+10": 20 ms
        and up to 10 ms of jitter each way) puts wirefilter on its link."""
        n = len(self.hosts) + 1
        ns, inner, outer = "%sn%d" % (self.prefix, n), "%sh%d" % (self.prefix, n), \
            "%sp%d" % (self.prefix, n)
        address = "%s.%d" % (self.subnet, 10 + n)
        ip("netns", "add", ns)
        self.hosts.append(ns)
        ip("link", "add", inner, "type", "veth", "peer", "name", outer)
        self.links.append(outer)
        ip("link", "set", inner, "netns", ns)
        ip("-n", ns, "addr", "add", address + "/24", "dev", inner)
        ip("-n", ns, "link", "set", inner, "up")
        ip("-n", ns, "link", "set", "lo", "up")
        if delay is None:
            ip("link", "set", outer, "master", self.bridge, "up")
            return ns, address
        # host -- its own bridge -- tap A == vde hub == wirefilter == tap B -- the bridge
        own, tap_a, tap_b = "%sb%d" % (self.prefix, n), "%sA%d" % (self.prefix, n), \
            "%sB%d" % (self.prefix, n)
        for name in (own, tap_a, tap_b):
            self.links.append(name)
        ip("link", "add", own, "type", "bridge")
        ip("link", "set", own, "up")
        ip("link", "set", outer, "master", own, "up")
        ip("tuntap", "add", tap_a, "mode", "tap")
        ip("tuntap", "add", tap_b, "mode", "tap")
        ip("link", "set", tap_a, "master", own, "up")
        ip("link", "set", tap_b, "master", self.bridge, "up")
        sock = os.path.join(self.dir, "switch%d" % n)
        with open(os.path.join(self.dir, "switch%d.log" % n), "w") as log:
            subprocess.run(["vde_switch", "--daemon", "--hub", "--tap", tap_a, "--sock", sock,
                            "--pidfile", sock + ".pid"], stdin=subprocess.DEVNULL, stdout=log,
                           stderr=log, check=True)
            subprocess.run(["setsid", "-f", "sh", "-c", "sleep infinity | wirefilter -v %s:tap://%s"
                            " -d %s" % (sock, tap_b, delay)], stdin=subprocess.DEVNULL, stdout=log,
                           stderr=log, check=True)
        self.switches.append(sock)
        return ns, address

    def close(self):
        for sock in self.switches:
            subprocess.run(["pkill", "-f", sock])
        for ns in self.hosts:
            subprocess.run(["ip", "netns", "pids", ns], capture_output=True)
            ip("netns", "del", ns, check=False)
        for link in self.links:
            ip("link", "del", link, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
