#!/usr/bin/env python3
"""Writes CHANGELOG.md as a Debian changelog, compressed: one entry per
version section ("## 1.0.0 - 2026-12-16"), its bullets as the entry's items.
Fails when the newest section is not the project's version.
Usage: debian_changelog.py CHANGELOG.md VERSION MAINTAINER OUTPUT.gz"""

import datetime
import email.utils
import gzip
import re
import sys
import textwrap

def sections(text):
    for match in re.finditer(r"^## (\S+) - (\d{4}-\d{2}-\d{2})\n(.*?)(?=^## |\Z)", text,
                             re.M | re.S):
        version, date, body = match.groups()
        items = [" ".join(item.split()) for item in re.split(r"^- ", body, flags=re.M)[1:]]
        yield version, datetime.date.fromisoformat(date), items


def main():
    source, version, maintainer, output = sys.argv[1:5]
    entries = list(sections(open(source, encoding="utf-8").read()))
    if not entries or entries[0][0] != version:
        sys.exit("%s: the newest section is %s, the project's version %s" % (
            source, entries[0][0] if entries else "missing", version))
    lines = []
    for number, date, items in entries:
        lines += ["oculatra (%s) unstable; urgency=medium" % number, ""]
        for item in items:
            wrapped = textwrap.wrap(item, 76)
            lines += ["  * " + wrapped[0]] + ["    " + rest for rest in wrapped[1:]]
        stamp = datetime.datetime(date.year, date.month, date.day, tzinfo=datetime.timezone.utc)
        lines += ["", " -- %s  %s" % (maintainer, email.utils.format_datetime(stamp)), ""]
    with open(output, "wb") as out:
        # mtime 0: the same sources give the same bytes.
        with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9, mtime=0, filename="") as gz:
            gz.write("\n".join(lines).encode("utf-8"))


if __name__ == "__main__":
    main()
