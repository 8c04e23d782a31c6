#!/usr/bin/env python3
"""Makes the Windows kit with CPack's ZIP generator in a build directory and
checks its file list: the three programs, the header, the three files to
link with, the README for Windows and the license."""

import argparse
import pathlib
import subprocess
import sys
import zipfile

EXPECTED = {
    "bin/OculatraLib.dll",
    "bin/OculatraTest.exe",
    "bin/OculatraSim.exe",
    "include/OculatraLib.h",
    "lib/OculatraLib.lib",
    "lib/OculatraLib.def",
    "lib/libOculatraLib.dll.a",
    "README-Windows.txt",
    "LICENSE",
}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    subprocess.run([args.cpack, "-G", "ZIP", "--config", "CPackConfig.cmake"], cwd=args.build,
                   check=True, stdout=subprocess.DEVNULL)
    kits = sorted(args.build.glob("OculatraLib-*-win*.zip"))
    if len(kits) != 1:
        print("expected one kit, found %s" % [k.name for k in kits])
        return 1
    with zipfile.ZipFile(kits[0]) as kit:
        names = [n for n in kit.namelist() if not n.endswith("/")]
        top = {n.split("/", 1)[0] for n in names}
        if top != {kits[0].stem}:
            print("everything belongs in one folder %s/, found %s" % (kits[0].stem, sorted(top)))
            return 1
        files = {n.split("/", 1)[1] for n in names}
        definition = kit.read(kits[0].stem + "/lib/OculatraLib.def").decode()
    if files != EXPECTED:
        print("missing %s, unexpected %s" % (sorted(EXPECTED - files), sorted(files - EXPECTED)))
        return 1
    exports = definition.split("EXPORTS", 1)[1].split()
    if sorted(exports) != sorted(["PingCamera", "ReleaseShutter", "SetZoomPosition",
                                  "SetShutterAperture", "SetOutputPath", "GetOutputPath",
                                  "SetComment"]):
        print("OculatraLib.def exports %s" % exports)
        return 1
    print("%s: %s" % (kits[0].name, " ".join(sorted(files))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
