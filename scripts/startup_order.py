#!/usr/bin/env python3
"""Writes the linker script that lays out the code pluma runs first.

    startup_order.py <link map> <executable> <out.ld> <callgrind profile>...

The kernel maps an executable's code in blocks of 64 KiB or more around each
page it faults in, so code run at start-up that sits scattered across ten
megabytes of text keeps most of those megabytes resident. From callgrind
profiles of the executable (instruction addresses) and the GNU ld map of the
same link, this lists every input section that ran, in profile order (the
first profile's sections first, then what later ones add), qualified by the
archive member it came from, as one output section placed before .text.
"""
import bisect
import re
import subprocess
import sys

OUTPUT_SECTION = ".text.startup_order"


def inputSections(mapPath):
    """(start, size, section name, archive:member pattern) of code input sections."""
    sections, output, pending = [], None, None
    header = re.compile(r"^(\.\S+)")
    named = re.compile(r"^ (\.text\S*)\s*$")
    placed = re.compile(r"^ (\.text\S*)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    started = False
    with open(mapPath) as f:
        for line in f:
            if not started:
                started = line.startswith("Linker script and memory map")
                continue
            m = header.match(line)
            if m:
                output = m.group(1)
                pending = None
                continue
            if output not in (".text", OUTPUT_SECTION):
                continue
            m = named.match(line)
            if m:
                pending = m.group(1)
                continue
            m = placed.match(line)
            if not m:
                continue
            name = m.group(1) or pending
            pending = None
            start, size, origin = int(m.group(2), 16), int(m.group(3), 16), m.group(4).strip()
            if not name or size == 0:
                continue
            am = re.match(r"^(.*/)?([^/(]+)\((.+)\)$", origin)
            pattern = f"*{am.group(2)}:{am.group(3)}" if am else "*" + origin.split("/")[-1]
            sections.append((start, size, name, pattern))
    sections.sort()
    return sections


def touchedAddresses(profilePath, executable, mainAddress):
    """Instruction addresses (link-time) of the executable in a callgrind profile.

    callgrind names the executable and prints link-time addresses only for
    code in its .text section; code in other sections (the start-up section
    itself) comes under ob=??? at run-time addresses, shifted by the load
    bias, which main's entry point gives away.
    """
    own, unknown, mainUnknown = [], [], []
    ob = fn = None
    with open(profilePath) as f:
        for line in f:
            if line.startswith("ob="):
                name = line[3:].strip()
                ob = "own" if name.endswith("/" + executable.split("/")[-1]) else ("?" if name == "???" else None)
            elif line.startswith("fn="):
                fn = line[3:].strip()
            elif ob and line.startswith("0x"):
                a = int(line.split()[0], 16)
                if ob == "own":
                    own.append(a)
                else:
                    unknown.append(a)
                    if fn == "main":
                        mainUnknown.append(a)
    bias = next((a - mainAddress for a in sorted(mainUnknown) if (a - mainAddress) % 4096 == 0), None)
    if bias is not None:
        own.extend(a - bias for a in unknown)
    return own


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    mapPath, executable, outPath, profiles = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    sections = inputSections(mapPath)
    starts = [s[0] for s in sections]

    nm = subprocess.run(["nm", "--defined-only", executable], capture_output=True, text=True, check=True).stdout
    mainAddress = next(int(l.split()[0], 16) for l in nm.splitlines() if l.endswith(" T main"))
    order, seen = [], set()
    for profile in profiles:
        hit = set()
        for a in touchedAddresses(profile, executable, mainAddress):
            i = bisect.bisect_right(starts, a) - 1
            if i >= 0 and a < sections[i][0] + sections[i][1]:
                hit.add(i)
        for i in sorted(hit):
            entry = (sections[i][3], sections[i][2])
            if entry not in seen:
                seen.add(entry)
                order.append(entry)
    if not order:
        sys.exit("startup_order: no code of %s in the profiles" % executable)
    with open(outPath, "w") as out:
        out.write("/* The code pluma runs from exec to serving its first calls, in one place:\n"
                  "   written by scripts/startup-order.sh from a profile; code missing here\n"
                  "   only stays where the linker puts it by default. */\n")
        out.write("SECTIONS\n{\n  %s :\n  {\n" % OUTPUT_SECTION)
        for pattern, name in order:
            out.write(f"    {pattern}({name})\n")
        out.write("  }\n}\nINSERT BEFORE .text;\n")
    print("startup_order: %d input sections written to %s" % (len(order), outPath))


if __name__ == "__main__":
    main()
