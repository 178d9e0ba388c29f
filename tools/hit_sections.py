#!/usr/bin/env python3
"""Writes cmake/hit_sections.ld: the code a hit runs, first in the program.

A hit runs some 170 KB of the program's code, but the linker spreads it over
the whole text in the order it meets the objects, and the kernel maps a
program's text in aligned 64 KB windows, one page fault each. The script
made here gathers the code a hit runs (all of kuv's own, and the C
library's members that one hit reaches) into one output section placed
before the rest, so that it fills three windows instead of eight. Code it
misses still links and runs; it only costs a fault.

Usage: python3 tools/hit_sections.py [BUILD_DIR]   (default: build-hit)

It configures BUILD_DIR without the script and with a link map, builds
kuv.cgi, runs one hit on the 10-line index file of the process benchmark
under callgrind (valgrind) and keeps the archive members whose code ran.
Valgrind gives its guest no vDSO, so the few members that set up the vDSO
at start-up are added by name.
"""

import bisect
import os
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(REPO, "cmake", "hit_sections.ld")

# Start-up code that only runs with a vDSO (its link map and symbol lookup).
VDSO_MEMBERS = ["dl-lookup.o", "dl-object.o", "dl-setup_hash.o",
                "pthread_mutex_lock.o", "pthread_mutex_unlock.o"]

INDEX_FILE = """#!kuv.cgi a small site
=Width
6
=Location
/bench
=REFerer
^http://www\\.example\\.com/
=COUNTer
0000000041 /top
0000000000 /bench
"""

HIT_ENVIRONMENT = {
    "REQUEST_METHOD": "GET", "QUERY_STRING": "", "REMOTE_ADDR": "10.1.2.3",
    "HTTP_REFERER": "http://www.example.com/index.html",
    "HTTP_USER_AGENT": "Mozilla/5.0",
}


def build(build_dir):
    map_file = os.path.join(build_dir, "kuv.cgi.map")
    subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-DBUILD_TESTING=OFF",
                    "-DKUV_HIT_SECTIONS=OFF",
                    "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map=" + map_file],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "kuv.cgi", "-j8"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "kuv.cgi"), map_file


def input_sections(map_file):
    """(start, size, file) of every input section with code or data."""
    sections, pending = [], False
    pattern = re.compile(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    for line in open(map_file):
        match = pattern.match(line)
        if match and (match.group(1) or pending):
            start, size = int(match.group(2), 16), int(match.group(3), 16)
            if start and size:
                sections.append((start, size, match.group(4).strip()))
        pending = re.match(r"^ \.\S+$", line) is not None
    return sorted(sections)


def executed_addresses(program):
    with tempfile.TemporaryDirectory() as site:
        os.makedirs(os.path.join(site, "cgi-bin"))
        os.makedirs(os.path.join(site, "kuv_index"))
        with open(os.path.join(site, "kuv_index", "kuv.idx"), "w") as index:
            index.write(INDEX_FILE)
        out = os.path.join(site, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes",
                        "--compress-strings=no", "--compress-pos=no",
                        "--callgrind-out-file=" + out, program],
                       cwd=os.path.join(site, "cgi-bin"), env=HIT_ENVIRONMENT,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return [int(m.group(1), 16) for m in
                (re.match(r"^0x([0-9a-f]+) ", line) for line in open(out)) if m]


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-hit")
    program, map_file = build(build_dir)
    sections = input_sections(map_file)
    starts = [start for start, _, _ in sections]
    members = set()
    for address in executed_addresses(program):
        i = bisect.bisect_right(starts, address) - 1
        if i < 0 or address >= sections[i][0] + sections[i][1]:
            continue
        member = re.search(r"([^/]+\.a)\(([^)]+)\)$", sections[i][2])
        if member and not member.group(1).startswith("libkuv_"):
            members.add((member.group(1), member.group(2)))
    members |= {("libc.a", name) for name in VDSO_MEMBERS}

    lines = [
        "/* The code a hit runs, first in kuv.cgi's text (tools/hit_sections.py",
        " * wrote this file from one hit; run it again when the hit's path",
        " * changes much). The rest of the text follows in the linker's order. */",
        "SECTIONS",
        "{",
        "  .text.hit :",
        "  {",
        "    *crt1.o(.text .text.*)",
        "    *crtbeginT.o(.text .text.*)",
        "    *(.text.startup .text.startup.*)",
        "    *(.text._ZN3kuv*)",
    ]
    lines += ["    *%s:%s(.text .text.*)" % member for member in sorted(members)]
    lines += ["  }", "}", "INSERT BEFORE .text;", ""]
    with open(OUTPUT, "w") as script:
        script.write("\n".join(lines))
    print("%s: %d members of the C runtime" % (OUTPUT, len(members)))


if __name__ == "__main__":
    main()
