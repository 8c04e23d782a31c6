#!/usr/bin/env python3
"""Takes one picture through Oculatra and prints where it was saved.

Usage: take_picture.py [comment] [--library PATH]"""

import argparse
import sys

from oculatra import Camera, CameraError, Status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("comment", nargs="?", help="comment to add to the picture")
    parser.add_argument("--library", help="path of libOculatraLib (default: the installed one)")
    args = parser.parse_args()

    camera = Camera(args.library)
    state = camera.ping()
    if state is not Status.OK:
        print("camera not ready: %s" % state.name, file=sys.stderr)
        return 1
    try:
        if args.comment is not None:
            camera.set_comment(args.comment)
        path = camera.release_shutter()
    except CameraError as error:
        print(error, file=sys.stderr)
        return 1
    print(path or "saved on the camera's card only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
