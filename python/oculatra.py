"""Camera control through the running Oculatra application, from Python.

A thin ctypes wrapper of OculatraLib (standard library only):

    from oculatra import Camera, CameraError, Status

    camera = Camera()                      # loads libOculatraLib.so.1
    if camera.ping() is Status.OK:
        camera.set_zoom_position(2)
        print(camera.release_shutter())    # the saved picture's path

ping() returns the camera state as a Status; every other call returns its
result and raises CameraError, carrying the Status, when the library reports
anything but Status.OK. Texts are passed byte for byte: str arguments are
encoded, and results decoded, with the file system encoding (undecodable bytes
survive as surrogate escapes); bytes arguments are passed as they are.
"""

import ctypes
import ctypes.util
import enum
import os

__all__ = ["Camera", "CameraError", "Status"]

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

    def __init__(self, function, status):
        try:
            self.status = Status(status)
        except ValueError:
            self.status = status
        name = self.status.name if isinstance(self.status, Status) else str(status)
        super().__init__("%s failed: %s (%d)" % (function, name, int(status)))


def _default_library():
    return ctypes.util.find_library("OculatraLib") or "libOculatraLib.so.1"


def _text(value):
    if isinstance(value, str):
        return os.fsencode(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise TypeError("expected str or bytes, not %s" % type(value).__name__)


class Camera:
    """The seven exports of OculatraLib. One call at a time across all
    threads and processes: the library shares one command block with Oculatra."""

    def __init__(self, library=None):
        self._lib = ctypes.CDLL(library or _default_library())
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
        for name, arguments in signatures.items():
            function = getattr(self._lib, name)
            function.argtypes = arguments
            function.restype = i32

    def _check(self, name, status):
        if status != Status.OK:
            raise CameraError(name, status)

    def ping(self):
        """The state of host and camera: OK (ready), HOST_NOT_RUNNING,
        CAMERA_NOT_CONNECTED or CAMERA_BUSY."""
        return Status(self._lib.PingCamera())

    def release_shutter(self, timeout=60):
        """Takes a picture, waits up to `timeout` seconds for it to be saved,
        and returns its path ("" when it stayed on the camera's card)."""
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER_SIZE)
        self._check("ReleaseShutter", self._lib.ReleaseShutter(timeout, buffer, len(buffer)))
        return os.fsdecode(buffer.value)

    def set_zoom_position(self, position):
        """Moves the zoom lens; 0 is the wide-angle end."""
        self._check("SetZoomPosition", self._lib.SetZoomPosition(position))

    def set_shutter_speed(self, step):
        """Sets the shutter speed; 0 is the longest."""
        self._check("SetShutterAperture", self._lib.SetShutterAperture(step, -1))

    def set_aperture(self, step):
        """Sets the aperture; 0 is the widest."""
        self._check("SetShutterAperture", self._lib.SetShutterAperture(-1, step))

    def set_output_path(self, directory):
        """Sets the directory into which Oculatra saves pictures (at most 260 bytes)."""
        self._check("SetOutputPath", self._lib.SetOutputPath(_text(directory)))

    def get_output_path(self):
        """Returns the directory into which Oculatra saves pictures."""
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER_SIZE)
        self._check("GetOutputPath", self._lib.GetOutputPath(buffer, len(buffer)))
        return os.fsdecode(buffer.value)

    def set_comment(self, comment):
        """Sets the comment added to pictures (at most 255 bytes)."""
        self._check("SetComment", self._lib.SetComment(_text(comment)))
