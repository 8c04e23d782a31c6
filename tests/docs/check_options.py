#!/usr/bin/env python3
"""The option lists of the README, the manual pages and the programs' own
usage texts agree: one set of option names per program, read from all three."""

import argparse
import pathlib
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[a-zA-Z][-a-zA-Z]*)")


def readme_options(readme: str, heading: str) -> set:
    """Options named in the first column of the table under `## heading`."""
    section = readme.split("\n## " + heading + "\n", 1)[1].split("\n## ", 1)[0]
    names = set()
    for line in section.splitlines():
        if line.startswith("| `-"):
            names |= set(OPTION.findall(line.split("|")[1]))
    return names


def man_options(page: str) -> set:
    """Options that head an entry of the page's OPTIONS section."""
    section = page.split("\n# OPTIONS\n", 1)[1].split("\n# ", 1)[0]
    names = set()
    for line in section.splitlines():
        if line.startswith("*-"):
            names |= set(re.findall(r"\*(--?[a-zA-Z][-a-zA-Z]*)\*", line))
    return names


def usage_options(text: str) -> set:
    """Options that head a line of a usage text (its first column)."""
    names = set()
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("-"):
            first_column = re.split(r"\s{2,}", stripped)[0]
            names |= {OPTION.match(part.strip()).group(1)
                      for part in first_column.split(",") if OPTION.match(part.strip())}
    return names


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--host", help="the real host Oculatra, where it is built")
    parser.add_argument("--web", help="OculatraWeb, where it is built")
    parser.add_argument("--rig", help="OculatraRig, where it is built")
    parser.add_argument("--source", required=True, type=pathlib.Path)
    args = parser.parse_args()

    readme = (args.source / "README.md").read_text()
    # An argument that is no option gives the usage text (on standard error).
    tool_usage = subprocess.run([args.tool, "-x"], capture_output=True, text=True).stderr
    sim_usage = subprocess.run([args.sim, "--help"], capture_output=True, text=True).stdout
    programs = {
        "OculatraTest": usage_options(tool_usage),
        "OculatraSim": usage_options(sim_usage),
    }
    headings = {"OculatraTest": "OculatraTest", "OculatraSim": "OculatraSim",
                "Oculatra": "A real camera", "OculatraWeb": "The camera in a browser",
                "OculatraRig": "A rig of many machines"}
    for program, path in (("Oculatra", args.host), ("OculatraWeb", args.web),
                          ("OculatraRig", args.rig)):
        if path:
            usage = subprocess.run([path, "--help"], capture_output=True, text=True).stdout
            programs[program] = usage_options(usage)
    failed = False
    for program, usage in programs.items():
        sources = {
            "usage text": usage,
            "README": readme_options(readme, headings[program]),
            "manual page": man_options((args.source / "man" / (program + ".1.scd")).read_text()),
        }
        if not usage:
            print("%s: no options in its usage text" % program)
            failed = True
        for name, options in sources.items():
            if options != usage:
                failed = True
                print("%s: the %s differs from the usage text: missing %s, extra %s" % (
                    program, name, sorted(usage - options), sorted(options - usage)))
        if not failed:
            print("%s: %d options agree: %s" % (program, len(usage), " ".join(sorted(usage))))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
