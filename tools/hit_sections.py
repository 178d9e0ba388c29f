#!/usr/bin/env python3
"""Writes cmake/hit_sections.ld: the code and the zeroed data a hit touches,
each gathered in one place.

The kernel maps a program's text in aligned 64 KB windows, one page fault
each, and every page of zero-filled data (.bss) a process writes costs a
fault of its own; the linker spreads both in the order it meets the
objects. The script made here gathers

- the code a hit runs (kuv's functions that ran, and the C library's members
  that one hit reaches) into one output section placed before the rest of
  the text, so that it fills three windows instead of eight;
- the .bss sections a hit reads or writes (kuv's variables and the C
  library's) into one output section placed before the rest of .bss, the
  small ones first and the large buffers, of which a hit touches only the
  start, last: it begins on the page that already holds the end of .data,
  and fills a few pages instead of seven.

Code or data it misses still links and works; it only costs a fault. So
does a name here that a rename has left behind, which the linker skips
without a word: tests/linker_names_test.sh (build/linker_names) fails then,
and this script writes the file again.

Usage: python3 tools/hit_sections.py [BUILD_DIR]   (default: build-hit)

It configures BUILD_DIR without the script and with a link map, builds
kuv.cgi, runs one hit on the 10-line index file of the process benchmark
under callgrind (the code that ran) and under lackey (the data it touched),
both valgrind tools. Valgrind gives its guest no vDSO, so the few members
that set up the vDSO at start-up are added by name.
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
    subprocess.run(["cmake", "--build", build_dir, "--target", "kuv.cgi", f"-j{os.cpu_count() or 1}"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "kuv.cgi"), map_file


class Sections:
    """The input sections of the link map with code or data: (start, size,
    section name, file), found by address."""

    def __init__(self, map_file):
        found, pending = [], None
        pattern = re.compile(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
        for line in open(map_file):
            match = pattern.match(line)
            if match and (match.group(1) or pending):
                start, size = int(match.group(2), 16), int(match.group(3), 16)
                if start and size:
                    found.append((start, size, match.group(1) or pending, match.group(4).strip()))
            alone = re.match(r"^ (\.\S+)$", line) # a long name; its numbers follow
            pending = alone.group(1) if alone else None
        self.sections = sorted(found)
        self.starts = [start for start, _, _, _ in self.sections]

    def at(self, address):
        i = bisect.bisect_right(self.starts, address) - 1
        if i < 0 or address >= self.sections[i][0] + self.sections[i][1]:
            return None
        return self.sections[i]


def member_of(file):
    """(archive, member) of an archive member's file, else None."""
    match = re.search(r"([^/]+\.a)\(([^)]+)\)$", file)
    return (match.group(1), match.group(2)) if match else None


def run_hit(program, tool_options):
    """Runs one hit under valgrind; returns the text of its output file."""
    with tempfile.TemporaryDirectory() as site:
        os.makedirs(os.path.join(site, "cgi-bin"))
        os.makedirs(os.path.join(site, "kuv_index"))
        with open(os.path.join(site, "kuv_index", "kuv.idx"), "w") as index:
            index.write(INDEX_FILE)
        out = os.path.join(site, "valgrind.out")
        subprocess.run(["valgrind"] + [option.replace("OUT", out) for option in tool_options] +
                       [program], cwd=os.path.join(site, "cgi-bin"), env=HIT_ENVIRONMENT,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return open(out).read()


def executed_addresses(program):
    text = run_hit(program, ["--tool=callgrind", "--dump-instr=yes", "--compress-strings=no",
                             "--compress-pos=no", "--callgrind-out-file=OUT"])
    return {int(m.group(1), 16) for m in re.finditer(r"^0x([0-9a-f]+) ", text, re.M)}


def touched_addresses(program):
    text = run_hit(program, ["--tool=lackey", "--trace-mem=yes", "--log-file=OUT"])
    return {int(m.group(1), 16) for m in re.finditer(r"^ [LSM] ([0-9a-f]+),", text, re.M)}


def pattern_of(section):
    """The linker script's input-section pattern for one section."""
    start, size, name, file = section
    member = member_of(file)
    if member and not member[0].startswith("libkuv_"):
        return "*%s:%s(%s)" % (member[0], member[1], name)
    if member:
        return "*(%s)" % name # kuv's own: one section per function or variable
    return "*%s(%s)" % (os.path.basename(file), name)


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-hit")
    program, map_file = build(build_dir)
    sections = Sections(map_file)

    kuv_code, members = set(), set()
    for address in executed_addresses(program):
        section = sections.at(address)
        if not section or not section[2].startswith(".text"):
            continue
        member = member_of(section[3])
        if (member and member[0].startswith("libkuv_")) or section[2].startswith(".text._ZN3kuv"):
            kuv_code.add(section[2])
        elif member:
            members.add(member)
    members |= {("libc.a", name) for name in VDSO_MEMBERS}

    zeroed = {}
    for address in touched_addresses(program):
        section = sections.at(address)
        if section and (section[2] == ".bss" or section[2].startswith(".bss.")):
            zeroed[pattern_of(section)] = section

    lines = [
        "/* The code a hit runs, first in kuv.cgi's text, and the zero-filled data",
        " * it touches, first in .bss (tools/hit_sections.py wrote this file from",
        " * one hit; run it again when the hit's path changes much). The rest of",
        " * each follows in the linker's order. */",
        "SECTIONS",
        "{",
        "  .text.hit :",
        "  {",
        "    *crt1.o(.text .text.*)",
        "    *crtbeginT.o(.text .text.*)",
        "    *(.text.startup .text.startup.*)",
    ]
    lines += ["    *(%s)" % name for name in sorted(kuv_code)]
    lines += ["    *%s:%s(.text .text.*)" % member for member in sorted(members)]
    lines += ["  }", "}", "INSERT BEFORE .text;", "", "SECTIONS", "{", "  .bss.hit :", "  {"]
    # Small first, so that they share pages. A page-aligned buffer stays in
    # .bss: here it would align the whole section to a page of its own, away
    # from the end of .data.
    zeroed = {pattern: section for pattern, section in zeroed.items()
              if not (section[0] % 4096 == 0 and section[1] >= 4096)}
    lines += ["    %s" % pattern for pattern, _ in
              sorted(zeroed.items(), key=lambda item: (item[1][1], item[0]))]
    lines += ["  }", "}", "INSERT BEFORE .bss;", ""]
    with open(OUTPUT, "w") as script:
        script.write("\n".join(lines))
    print("%s: %d of kuv's functions, %d members of the C runtime, %d .bss sections" %
          (OUTPUT, len(kuv_code), len(members), len(zeroed)))


if __name__ == "__main__":
    main()
