#!/usr/bin/env python3
"""Checks that the library exports exactly its seven functions and that the
tool imports exactly six of them, by name, from it (ELF: nm; PE: objdump);
with `elf-cameras`, that OculatraCameras exports exactly its seven."""

import re
import subprocess
import sys

EXPORTS = {"PingCamera", "ReleaseShutter", "SetZoomPosition", "SetShutterAperture",
           "SetOutputPath", "GetOutputPath", "SetComment"}
TOOL_IMPORTS = EXPORTS - {"PingCamera"}
CAMERAS_EXPORTS = {name + "Of" for name in EXPORTS}


def elf_exports(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[-1] for line in out.splitlines()
            if line.split() and line.split()[-2] in "TtWwDdBbRrVvi"}


def elf_imports_of(tool, names):
    out = subprocess.run(["nm", "-D", "--undefined-only", tool], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines()} & names


def pe_table(objdump, path):
    return subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout


def pe_exports(objdump, dll):
    text = pe_table(objdump, dll)
    section = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    return set(re.findall(r"\]\s+(\S+)", section))


def pe_imports_from(objdump, exe, dll_name):
    text = pe_table(objdump, exe)
    blocks = text.split("DLL Name: ")
    for block in blocks[1:]:
        name, rest = block.split("\n", 1)
        if name.strip().lower() == dll_name.lower():
            return set(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)\s*$", rest.split("\n\n")[0] + "\n",
                                  re.M))
    return set()


def main():
    if sys.argv[1] == "elf-cameras":
        exports = elf_exports(sys.argv[2])
        if exports != CAMERAS_EXPORTS:
            print("OculatraCameras exports %s, expected %s" % (sorted(exports),
                                                              sorted(CAMERAS_EXPORTS)))
            return 1
        print("1 passed, 0 failed")
        return 0
    kind, library, tool = sys.argv[1:4]
    if kind == "elf":
        exports = elf_exports(library)
        imports = elf_imports_of(tool, EXPORTS)
    else:
        objdump = sys.argv[4]
        exports = pe_exports(objdump, library)
        imports = pe_imports_from(objdump, tool, "OculatraLib.dll")
    failures = 0
    if exports != EXPORTS:
        print("library exports %s, expected %s" % (sorted(exports), sorted(EXPORTS)))
        failures += 1
    if imports != TOOL_IMPORTS:
        print("tool imports %s, expected %s" % (sorted(imports), sorted(TOOL_IMPORTS)))
        failures += 1
    print("%d passed, %d failed" % (2 - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
