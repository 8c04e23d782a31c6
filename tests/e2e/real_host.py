"""The real host Oculatra as its tests and benchmarks run it, and libgphoto2's
virtual PTP camera (built by scripts/build-vcamera.sh) made ready to hand out
a real JPEG."""

import glob
import os
import re
import select
import signal
import shutil
import subprocess
import tempfile
import time

MODEL = "USB PTP Class Camera"
PORT = "usb:001,001"
# "Oculatra ready: ...", or for a named camera "Oculatra@left ready: ...".
READY = re.compile(r"Oculatra(@[a-z0-9_-]+)? ready: output directory (.*)\n")
BIG_FILE_SIZE = 300 << 20


def make_sample(sim, tool, where):
    """A real JPEG for the virtual camera to hand out, made by OculatraSim."""
    with tempfile.TemporaryDirectory(prefix="oculatra-sample-") as runtime:
        os.chmod(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        process = subprocess.Popen([sim, "--output-dir", runtime, "--save-delay", "0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                   text=True)
        process.stdout.readline()
        try:
            subprocess.run([tool], env=env, check=True, capture_output=True, timeout=30)
        finally:
            process.terminate()
            process.wait()
            process.stdout.close()
        os.makedirs(os.path.dirname(where), exist_ok=True)
        shutil.copyfile(os.path.join(runtime, "IMG_0001.jpg"), where)


def prepare_vcamera(prefix, sim, tool):
    """Fills the camera's store, once, and returns (environment for the host,
    path of the sample JPEG). The camera hands out the first JPEG of its
    store: ours alone; a RAW file of 1 MB for RAW+JPEG; a 300 MB movie. A store that is
    ready is left as it is: cameras of other runs may be reading it."""
    camlibs = glob.glob(os.path.join(prefix, "lib/libgphoto2/2.*"))
    iolibs = glob.glob(os.path.join(prefix, "lib/libgphoto2_port/0.*"))
    store = glob.glob(os.path.join(prefix, "share/libgphoto2_port/0.*/vcamera"))
    if not (camlibs and iolibs and store):
        raise SystemExit("%s holds no virtual camera" % prefix)
    folder = os.path.join(store[0], "DCIM", "100OCULA")
    sample = os.path.join(folder, "SAMPLE.JPG")
    ready = os.path.join(prefix, ".store-ready")
    if not os.path.exists(ready):
        shutil.rmtree(os.path.join(store[0], "DCIM"), ignore_errors=True)
        make_sample(sim, tool, sample)
        with open(os.path.join(folder, "SAMPLE.DNG"), "wb") as raw:
            raw.write(os.urandom(1 << 20))
        # A big movie for "bigbody": 300 MB that take no room on disk.
        with open(os.path.join(folder, "SAMPLE.AVI"), "wb") as movie:
            movie.truncate(BIG_FILE_SIZE)
        open(ready, "w").close()
    env = {"LD_LIBRARY_PATH": os.path.join(prefix, "lib"), "CAMLIBS": camlibs[0],
           "IOLIBS": iolibs[0]}
    return env, sample


class Host:
    """A running Oculatra in a runtime and working directory of its own."""

    def __init__(self, args, env, workdir, ready_seconds=60, log_name="host.log"):
        self.log_path = os.path.join(workdir, log_name)
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log_file,
                                        stdin=subprocess.DEVNULL, env=env, cwd=workdir, text=True)
        if not select.select([self.process.stdout], [], [], ready_seconds)[0]:
            self.process.kill()
            self.process.wait()
            raise AssertionError("Oculatra was not ready within %d s: %s" % (
                ready_seconds, self.log()))
        line = self.process.stdout.readline()
        ready = READY.fullmatch(line)
        if not ready:
            raise RuntimeError("Oculatra did not start: %r %s" % (line, self.log()))
        self.pictures = ready.group(2)

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def wait_for_log(self, pattern, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = re.findall(pattern, self.log())
            if found:
                return found[-1]
            time.sleep(0.05)
        raise AssertionError("the host's log never showed %r:\n%s" % (pattern, self.log()))

    def wait_for_count(self, pattern, count, seconds=10):
        deadline = time.monotonic() + seconds
        while len(re.findall(pattern, self.log())) < count:
            if time.monotonic() > deadline:
                raise AssertionError("the host's log never showed %r %d times:\n%s" % (
                    pattern, count, self.log()))
            time.sleep(0.05)

    def peak_kb(self):
        """The host's peak resident size so far."""
        with open("/proc/%d/status" % self.process.pid) as status:
            return int(re.search(r"VmHWM:\s+(\d+)", status.read()).group(1))

    def worker(self):
        return int(self.wait_for_log(r"camera worker (\d+) started"))

    def stop(self):
        if self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.log_file.close()
