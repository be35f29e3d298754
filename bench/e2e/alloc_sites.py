#!/usr/bin/env python3
"""Breakdown of sampled allocation sites written by liballoc_counter.so.

    bench/e2e/alloc_sites.py <sites file prefix> [--per-call N] [--top K] [--depth D]

Reads every <prefix>.<pid> (or the one file <prefix>, a process's) with its
.maps, symbolizes the
return addresses with nm (pluma's own symbols, the libraries' dynamic ones)
and prints, for the allocations made in our code or on its behalf, the
innermost function of ours with its callers, most frequent first. With
--per-call N (the allocations per call the floor run printed) the shares are
also shown as allocations per call.
"""
import argparse
import bisect
import collections
import glob
import os
import re
import subprocess

# Who an allocation is charged to: the innermost frame of ours that matches
# one of these (in this order); helpers (std::, base::, json values) are
# looked through to their caller.
CATEGORIES = [
    ("logging", r"backend::log::"),
    ("framing", r"^(jsonframer|gframer|jsonata|framing)::|json::Document|json::Parse|json::\(anonymous namespace\)::convert"),
    ("call context/middlewares", r"^grpcplugin::CallContext|aroundMiddleware|contextualLogAttributes|WithRequestContext|^status::|^config::|Middleware|^tracing::|^metrics::|^tenant::"),
    ("gRPC/protobuf", r"google::protobuf|^pluginv2::|grpc|^gpr_|absl::"),
    ("request conversion", r"^backend::convert::|SDKAdapter::"),
    ("upstream layer", r"^pluginclient::upstream::"),
    ("HTTP exchange", r"^httpclient::"),
    ("connector", r"^pluginclient::"),
    ("Arrow/frames", r"^data::"),
    ("instances", r"^(automanagement|instancemgmt)::"),
]

ALLOCATOR_LIBS = ("libc.so", "libstdc++.so", "libgcc_s.so", "liballoc_counter.so", "ld-linux")


def load_segments(path):
    out = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True).stdout
    segs = []
    for line in out.splitlines():
        f = line.split()
        if f and f[0] == "LOAD":
            segs.append((int(f[1], 16), int(f[2], 16), int(f[4], 16)))  # offset, vaddr, filesz
    return segs


def load_symbols(path):
    # Shared libraries of the system keep only their dynamic symbols.
    dyn = ["-D"] if ".so" in os.path.basename(path) else []
    out = subprocess.run(["nm", "-C", "--defined-only", "-S"] + dyn + [path], capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        m = re.match(r"([0-9a-f]+) (?:([0-9a-f]+) )?([tTwWiV]) (.*)", line)
        if m:
            syms.append((int(m.group(1), 16), int(m.group(2) or "0", 16), m.group(4)))
    syms.sort()
    return [s[0] for s in syms], syms


class Symbolizer:
    def __init__(self):
        self.cache = {}

    def obj(self, path):
        if path not in self.cache:
            segs = load_segments(path) if os.path.exists(path) else []
            addrs, syms = load_symbols(path) if os.path.exists(path) else ([], [])
            self.cache[path] = (segs, addrs, syms)
        return self.cache[path]

    def name(self, path, file_off):
        segs, addrs, syms = self.obj(path)
        vaddr = file_off
        for off, va, sz in segs:
            if off <= file_off < off + sz:
                vaddr = file_off - off + va
                break
        i = bisect.bisect_right(addrs, vaddr - 1) - 1
        if i < 0:
            return "?"
        return syms[i][2]


def read_maps(path):
    maps = []
    for line in open(path):
        f = line.split(None, 5)
        if len(f) < 6 or "x" not in f[1]:
            continue
        lo, hi = (int(x, 16) for x in f[0].split("-"))
        maps.append((lo, hi, int(f[2], 16), f[5].strip()))
    maps.sort()
    return maps


def where(maps, addr):
    i = bisect.bisect_right([m[0] for m in maps], addr) - 1
    if i >= 0 and maps[i][0] <= addr < maps[i][1]:
        lo, _, off, path = maps[i]
        return path, addr - lo + off
    return None, 0


def short(name, width=110):
    name = re.sub(r"std::__cxx11::", "std::", name)
    name = re.sub(r"\(.*", "", name) if len(name) > width else name
    return name[:width]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("prefix")
    ap.add_argument("--per-call", type=float, default=0)
    ap.add_argument("--top", type=int, default=60)
    ap.add_argument("--depth", type=int, default=3)
    ap.add_argument("--per-part", type=int, default=8, help="sites shown under each part")
    a = ap.parse_args()
    sym = Symbolizer()
    sites = collections.Counter()
    libs = collections.Counter()
    cats = collections.Counter()
    catSites = collections.defaultdict(collections.Counter)
    total = 0
    files = [a.prefix] if os.path.exists(a.prefix + ".maps") else sorted(glob.glob(a.prefix + ".*"))
    for f in files:
        if f.endswith(".maps") or not os.path.exists(f + ".maps"):
            continue
        maps = read_maps(f + ".maps")
        starts = [m[0] for m in maps]
        for line in open(f):
            parts = line.split()
            if len(parts) < 2:
                continue
            frames = []
            for h in parts[1:]:
                addr = int(h, 16) - 1  # inside the call instruction
                i = bisect.bisect_right(starts, addr) - 1
                if i < 0 or not (maps[i][0] <= addr < maps[i][1]):
                    frames.append(("?", "?"))
                    continue
                lo, _, off, path = maps[i]
                frames.append((os.path.basename(path), sym.name(path, addr - lo + off)))
            total += 1
            # The first frame outside the allocator and the C++ runtime is
            # who asked; the first of ours is who to blame.
            asker = next((fr for fr in frames if not fr[0].startswith(ALLOCATOR_LIBS)), ("?", "?"))
            libs[asker[0]] += 1
            ours = [fr[1] for fr in frames if fr[0] == "pluma"]
            key = (asker[0] if asker[0] != "pluma" else "") + " | " + " <- ".join(short(n, 90) for n in ours[: a.depth])
            sites[key] += 1
            cat = "other"
            if asker[0].startswith("libcurl"):
                cat = "HTTP exchange"
            else:
                for n in ours:
                    hit = next((c for c, rx in CATEGORIES if re.search(rx, n)), None)
                    if hit:
                        cat = hit
                        break
            cats[cat] += 1
            catSites[cat][" <- ".join(short(n, 70) for n in ours[: a.depth])] += 1
    if not total:
        print("no samples")
        return
    scale = a.per_call / total if a.per_call else 0
    print(f"{total} samples")
    print("by library of the asking frame:")
    for lib, n in libs.most_common():
        print(f"  {100.0 * n / total:5.1f} %" + (f" {n * scale:6.1f}/call" if scale else "") + f"  {lib}")
    print("by part of the call:")
    for cat, n in cats.most_common():
        print(f"  {100.0 * n / total:5.1f} %" + (f" {n * scale:6.1f}/call" if scale else "") + f"  {cat}")
        for key, m in catSites[cat].most_common(a.per_part):
            print(f"      {100.0 * m / total:5.1f} %" + (f" {m * scale:6.1f}/call" if scale else "") + f"  {key}")
    print("by site (asking library if not ours | our innermost frames):")
    for key, n in sites.most_common(a.top):
        print(f"  {100.0 * n / total:5.1f} %" + (f" {n * scale:6.1f}/call" if scale else "") + f"  {key}")


if __name__ == "__main__":
    main()
