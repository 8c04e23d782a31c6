"""Camera control through the running Oculatra application, from Python.

A thin ctypes wrapper of OculatraLib (standard library only):

    from oculatra import Camera, CameraError, Status

    camera = Camera()                      # finds libOculatraLib (see Camera)
    if camera.ping() is Status.OK:
        camera.set_zoom_position(2)
        print(camera.release_shutter())    # the saved picture's path

    left, right = Camera(camera="left"), Camera(camera="right")  # several at once (Linux)

ping() returns the camera state as a Status; every other call returns its
result and raises CameraError, carrying the Status, when the library reports
anything but Status.OK. Texts are passed byte for byte: str arguments are
encoded, and results decoded, with the file system encoding (undecodable bytes
survive as surrogate escapes); bytes arguments are passed as they are.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import enum
import functools
import json
import os
import re
import socket
import stat
import struct
import sys
import sysconfig
from pathlib import Path
from typing import Iterator, List, Optional, Union

__all__ = ["Camera", "CameraError", "ControlError", "LiveViewError", "Status", "find_library"]
__version__ = "1.0.0"

Text = Union[str, bytes, bytearray]

_TEXT_BUFFER_SIZE = 1024


class Status(enum.IntEnum):
    OK = 0
    HOST_NOT_RUNNING = 1
    CAMERA_NOT_CONNECTED = 2
    CAMERA_BUSY = 3
    FAILED = 4
    RELEASE_REFUSED = 5
    BAD_PATH = 8
    COMMENT_TOO_LONG = 9


class CameraError(Exception):
    """A library call that did not return Status.OK."""

    status: Union[Status, int]

    def __init__(self, function: str, status: int) -> None:
        try:
            self.status = Status(status)
        except ValueError:
            self.status = status
        name = self.status.name if isinstance(self.status, Status) else str(status)
        super().__init__("%s failed: %s (%d)" % (function, name, int(status)))


class LiveViewError(Exception):
    """Why live_frames() gives no frames: the host is not running (or has
    stopped), or says why it has none ("This camera has no live view",
    "Camera is not connected")."""


class ControlError(Exception):
    """What the host's camera channel said instead of doing what describe()
    or set() asked: "Oculatra is not running", "Camera is busy",
    "'150' is not one of iso's choices"."""


# The host's camera channel: messages of a 4-byte little-endian length and
# that many bytes of JSON.
_CONTROL_MAX_LENGTH = 64 << 10

# The host's live-view channel: messages of an 8-byte head (kind, length;
# little-endian) and that many bytes.
_LIVE_HELLO, _LIVE_FRAME, _LIVE_UNAVAILABLE = 1, 2, 3
_LIVE_MAX_LENGTH = 16 << 20


def _private_dir(path: str) -> bool:
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid()
            and stat.S_IMODE(info.st_mode) == 0o700)


# A camera's name, as its host was started with (Oculatra --name).
_CAMERA_NAME = re.compile(r"[a-z0-9][a-z0-9_-]{0,31}")


def _connect(camera: str, endpoint: str, error: type) -> socket.socket:
    """A channel of the host in the same private directory the library uses:
    the runtime directory, or for a named camera its directory in it."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if not (runtime.startswith("/") and _private_dir(runtime)):
        runtime = "/tmp/oculatra-%d" % os.geteuid()
    if camera:
        if not _CAMERA_NAME.fullmatch(camera):
            raise error("Oculatra is not running")
        runtime = os.path.join(runtime, "Oculatra@" + camera)
    if not _private_dir(runtime):
        raise error("Oculatra is not running")
    channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        channel.connect(os.path.join(runtime, endpoint))
        credentials = channel.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                         struct.calcsize("3i"))
        if struct.unpack("3i", credentials)[1] != os.geteuid():
            raise OSError("the host's socket belongs to another user")
    except OSError:
        channel.close()
        raise error("Oculatra is not running") from None
    return channel


def _read_exactly(channel: socket.socket, size: int, error: type = LiveViewError) -> bytes:
    data = bytearray()
    while len(data) < size:
        chunk = channel.recv(min(size - len(data), 1 << 20))
        if not chunk:
            raise error("Oculatra stopped")
        data += chunk
    return bytes(data)


if sys.platform == "win32":
    _LIBRARY_FILE, _LIBRARY_DIRS = "OculatraLib.dll", ("bin",)
else:
    _LIBRARY_FILE = "libOculatraLib.so.1"
    _CAMERAS_FILE = "libOculatraCameras.so.1"
    _LIBRARY_DIRS = tuple(
        d for d in ("lib", "lib/" + (sysconfig.get_config_var("MULTIARCH") or ""), "lib64")
        if not d.endswith("/"))


def _install_prefixes() -> list:
    """Prefixes the library may have been installed under: the one this module
    was installed under (by `cmake --install` or a system package), then
    Python's own."""
    here = Path(__file__).resolve().parent.parent
    prefixes = []
    parts = here.parts
    for marker in ("share", "lib", "lib64"):
        if marker in parts:
            prefixes.append(Path(*parts[:len(parts) - 1 - parts[::-1].index(marker)]))
    prefixes += [Path(sys.prefix), Path(sys.base_prefix), Path("/usr/local")]
    return list(dict.fromkeys(prefixes))


def find_library(library: Optional[str] = None) -> str:
    """The library to load, in this order: `library` when given, the
    OCULATRA_LIBRARY environment variable, the system's library search
    (ctypes.util.find_library), then the install prefixes."""
    if library:
        return library
    from_environment = os.environ.get("OCULATRA_LIBRARY")
    if from_environment:
        return from_environment
    found = ctypes.util.find_library("OculatraLib")
    if found:
        return found
    tried = []
    for prefix in _install_prefixes():
        for directory in _LIBRARY_DIRS:
            candidate = prefix / directory / _LIBRARY_FILE
            if candidate.is_file():
                return str(candidate)
            tried.append(str(candidate))
    raise OSError("OculatraLib not found: set OCULATRA_LIBRARY to its path, or install it "
                  "(tried the system's search and %s)" % ", ".join(tried))


def _text(value: Text) -> bytes:
    if isinstance(value, str):
        return os.fsencode(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise TypeError("expected str or bytes, not %s" % type(value).__name__)


def _cameras_library(library: str) -> str:
    """OculatraCameras, installed beside OculatraLib."""
    beside = Path(library).parent / _CAMERAS_FILE
    if beside.is_file():
        return str(beside)
    found = ctypes.util.find_library("OculatraCameras")
    if found:
        return found
    raise OSError("OculatraCameras not found beside %s nor by the system's search" % library)


class Camera:
    """The seven exports of OculatraLib. One call at a time across all
    threads and processes: the library shares one command block with Oculatra.

    `camera` names one camera of several on Linux (the name its host was
    started with, Oculatra --name): each call goes to that camera, through
    OculatraCameras beside the library, whatever OCULATRA_CAMERA says, so that
    one process drives several cameras at once. Without it the library's
    rule holds: the camera OCULATRA_CAMERA names at each call, else the
    default camera."""

    def __init__(self, library: Optional[str] = None, camera: Optional[str] = None) -> None:
        """Loads OculatraLib: `library` when given, else as find_library says."""
        path = find_library(library)
        self._camera = camera
        i32, text, buffer = ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p
        signatures = {
            "PingCamera": [],
            "ReleaseShutter": [i32, buffer, i32],
            "SetZoomPosition": [i32],
            "SetShutterAperture": [i32, i32],
            "SetOutputPath": [text],
            "GetOutputPath": [buffer, i32],
            "SetComment": [text],
        }
        self._calls = {}
        if camera is None:
            lib = ctypes.CDLL(path)
            for name, arguments in signatures.items():
                function = getattr(lib, name)
                function.argtypes = arguments
                function.restype = i32
                self._calls[name] = function
        else:
            if sys.platform == "win32":
                raise OSError("the Windows host serves one camera: give no camera")
            lib = ctypes.CDLL(_cameras_library(path))
            name_bytes = _text(camera)
            for name, arguments in signatures.items():
                function = getattr(lib, name + "Of")
                function.argtypes = [text] + arguments
                function.restype = i32
                self._calls[name] = functools.partial(function, name_bytes)
        self._lib = lib

    def _call(self, name: str, *arguments) -> int:
        return self._calls[name](*arguments)

    def _check(self, name: str, status: int) -> None:
        if status != Status.OK:
            raise CameraError(name, status)

    def ping(self) -> Status:
        """The state of host and camera: OK (ready), HOST_NOT_RUNNING,
        CAMERA_NOT_CONNECTED or CAMERA_BUSY."""
        return Status(self._call("PingCamera"))

    def release_shutter(self, timeout: int = 60) -> str:
        """Takes a picture, waits up to `timeout` seconds for it to be saved,
        and returns its path ("" when it stayed on the camera's card)."""
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER_SIZE)
        self._check("ReleaseShutter", self._call("ReleaseShutter", timeout, buffer, len(buffer)))
        return os.fsdecode(buffer.value)

    def set_zoom_position(self, position: int) -> None:
        """Moves the zoom lens; 0 is the wide-angle end."""
        self._check("SetZoomPosition", self._call("SetZoomPosition", position))

    def set_shutter_speed(self, step: int) -> None:
        """Sets the shutter speed; 0 is the longest."""
        self._check("SetShutterAperture", self._call("SetShutterAperture", step, -1))

    def set_aperture(self, step: int) -> None:
        """Sets the aperture; 0 is the widest."""
        self._check("SetShutterAperture", self._call("SetShutterAperture", -1, step))

    def set_output_path(self, directory: Text) -> None:
        """Sets the directory into which Oculatra saves pictures (at most 260 bytes)."""
        self._check("SetOutputPath", self._call("SetOutputPath", _text(directory)))

    def get_output_path(self) -> str:
        """Returns the directory into which Oculatra saves pictures."""
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER_SIZE)
        self._check("GetOutputPath", self._call("GetOutputPath", buffer, len(buffer)))
        return os.fsdecode(buffer.value)

    def set_comment(self, comment: Text) -> None:
        """Sets the comment added to pictures (at most 255 bytes)."""
        self._check("SetComment", self._call("SetComment", _text(comment)))

    def _ask(self, timeout: float = 30, **request) -> dict:
        """One request on the host's camera channel; its answer when it is ok."""
        if sys.platform == "win32":
            raise ControlError("the Windows host has no camera channel")
        camera = self._camera if self._camera is not None else os.environ.get(
            "OCULATRA_CAMERA", "")
        channel = _connect(camera, "Oculatra.control", ControlError)
        try:
            channel.settimeout(timeout)  # a setting waits 5 s for the camera at most
            data = json.dumps(request).encode()
            channel.sendall(struct.pack("<I", len(data)) + data)
            (length,) = struct.unpack("<I", _read_exactly(channel, 4, ControlError))
            if length > _CONTROL_MAX_LENGTH:
                raise ControlError("the host sent a message of %d bytes" % length)
            answer = json.loads(_read_exactly(channel, length, ControlError))
        except (OSError, ValueError) as problem:
            raise ControlError("the camera channel failed: %s" % problem) from None
        finally:
            channel.close()
        if not answer.get("ok"):
            raise ControlError(answer.get("error", "the host refused"))
        return answer

    def describe(self) -> dict:
        """The camera in its own words (Linux): model, serial, lens, battery,
        storages, and every setting with its label, kind, choices or range and
        value; the block's three also with their step numbers. Raises
        ControlError without a host or a camera."""
        return self._ask(request="describe")["camera"]

    def set(self, name: str, value: Union[str, int, float]) -> dict:
        """Sets any writable setting by its name ("iso", "whitebalance") to
        one of its choices, or a value in its range; returns the camera's
        description after it. Raises ControlError with the host's reason."""
        return self._ask(request="set", name=name, value=value)["camera"]

    def bulb(self, seconds: float) -> str:
        """Holds the shutter open for `seconds` (1 to 3600, in steps of 0.1)
        through the camera's bulb control (Linux); returns the picture's path
        once it is saved, as release_shutter() does. Raises ControlError on a
        camera without bulb, or with the host's reason."""
        answer = self._ask(timeout=seconds + 120, request="bulb", seconds=seconds)
        return answer["pictures"][0]

    def bracket(self, count: int, ev: float) -> List[str]:
        """Takes `count` shots (3, 5, 7 or 9) `ev` stops apart (1/3 to 3, in
        thirds) at shutter speeds around the current one, shortest first, and
        sets the speed back (Linux); returns their paths in order once all
        are saved. Raises ControlError with the host's reason."""
        answer = self._ask(timeout=120 + 60 * count, request="bracket", count=count, ev=ev)
        return answer["pictures"]

    def live_frames(self) -> Iterator[bytes]:
        """Yields the camera's live view, one JPEG (bytes) per frame, as the
        host sends them; a slow reader gets the newest frame next, never a
        backlog. The camera's live view runs while the generator is open and
        ends soon after it is closed (or the loop left). Raises LiveViewError
        when there is no host, or when the host says why there are no frames.
        Linux only: the Windows host has no live view."""
        if sys.platform == "win32":
            raise LiveViewError("the Windows host has no live view")
        camera = self._camera if self._camera is not None else os.environ.get(
            "OCULATRA_CAMERA", "")
        channel = _connect(camera, "Oculatra.live", LiveViewError)
        try:
            while True:
                kind, length = struct.unpack("<II", _read_exactly(channel, 8))
                if length > _LIVE_MAX_LENGTH:
                    raise LiveViewError("the host sent a message of %d bytes" % length)
                body = _read_exactly(channel, length)
                if kind == _LIVE_FRAME and length > 8:
                    yield body[8:]
                elif kind == _LIVE_UNAVAILABLE:
                    raise LiveViewError(body.decode("utf-8", "replace"))
        finally:
            channel.close()
