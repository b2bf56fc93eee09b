#!/usr/bin/env python3
"""The driver's layer check.

The driver is a stack of folders (driver/CMakeLists.txt, TALVEX_DRIVER_LAYERS,
bottom first); a layer may call and include only the layers below it. The
build writes the order, with where each folder's objects are, to
<build>/driver/layers.txt. This walks those objects with `nm`, maps every
undefined symbol to the folder whose objects define it (strong definitions
only: an inline function or template is weak and defined wherever it is
used), and reads every product source's (not the tests') includes of
"driver/...". A call or include from a lower folder into a higher one fails
the check unless driver/layers.allow lists it.

    scripts/check_layers.py BUILD_DIR [--allow FILE] [--prune] [--edges]

--prune rewrites the allow-list without the entries nothing needs any more
(the check fails on them otherwise, so that the list only shrinks);
--edges prints the number of symbol edges between every two folders.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EDGE = re.compile(r"^(\S+) -> (\S+): (.+)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"driver/([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".h", ".def")
NOT_PRODUCT = ("tests", "fuzz", "tools")


def read_layers(build):
    path = os.path.join(build, "driver", "layers.txt")
    if not os.path.exists(path):
        sys.exit(f"check_layers: {path} is missing (configure the build first)")
    layers = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                folder, objdir = line.split(" ", 1)
                layers.append((folder, objdir))
    return layers


def read_allow(path):
    allowed = {"calls": set(), "includes": set()}
    section = None
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line in ("[calls]", "[includes]"):
                section = line[1:-1]
                continue
            m = EDGE.match(line)
            if not section or not m:
                sys.exit(f"check_layers: {path}:{n}: expected '[calls]', '[includes]' or 'lower -> higher: what'")
            allowed[section].add((m.group(1), m.group(2), m.group(3).strip()))
    return allowed


def demangle(names):
    names = sorted(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    return dict(zip(names, out.splitlines()))


def symbols(layers):
    """Per folder: the symbols its objects use, and per symbol the folders defining it."""
    uses = collections.defaultdict(lambda: collections.defaultdict(set))  # folder -> symbol -> objects
    defs = collections.defaultdict(set)
    for folder, objdir in layers:
        objs = []
        for dp, dns, fs in os.walk(objdir):
            dns.sort()
            for f in sorted(fs):
                obj = os.path.join(dp, f)
                # An object whose source is gone (moved or removed since an
                # earlier build in this directory) is in no library any more.
                src = os.path.join(ROOT, "driver", folder, os.path.relpath(obj, objdir)[:-2])
                if f.endswith(".o") and os.path.exists(src):
                    objs.append(obj)
        if not objs:
            sys.exit(f"check_layers: no objects of {folder} under {objdir} (build the driver first)")
        out = subprocess.run(["nm", "-P", "-A"] + objs, capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            obj, _, rest = line.rpartition(": ")
            t = rest.split(" ")
            if len(t) < 2:
                continue
            name, typ = t[0], t[1]
            if typ == "U":
                uses[folder][name].add(os.path.relpath(obj, objdir))
            elif typ in "TDBR":
                defs[name].add(folder)
    return uses, defs


def layer_of(path, folders):
    """The layer folder a path below driver/ belongs to (the longest that holds it)."""
    best = None
    for f in folders:
        if (path == f or path.startswith(f + "/")) and (best is None or len(f) > len(best)):
            best = f
    return best


def includes(folders):
    """(lower, higher, header) -> the lower folder's sources including the higher folder's header."""
    found = collections.defaultdict(set)
    for folder in folders:
        top = os.path.join(ROOT, "driver", folder)
        for dp, dns, fs in os.walk(top):
            dns[:] = sorted(d for d in dns if d not in NOT_PRODUCT)
            for fn in sorted(fs):
                if not fn.endswith(SOURCE_SUFFIXES):
                    continue
                src = os.path.join(dp, fn)
                rel = os.path.relpath(src, os.path.join(ROOT, "driver"))
                if layer_of(rel, folders) != folder:
                    continue  # a folder of its own inside this one (platform/services in platform)
                with open(src, errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m:
                            target = layer_of(m.group(1), folders)
                            if target and folders.index(target) > folders.index(folder):
                                found[(folder, target, "driver/" + m.group(1))].add(rel)
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--allow", default=os.path.join(ROOT, "driver", "layers.allow"))
    ap.add_argument("--prune", action="store_true")
    ap.add_argument("--edges", action="store_true")
    a = ap.parse_args()

    layers = read_layers(a.build)
    folders = [f for f, _ in layers]
    rank = {f: i for i, f in enumerate(folders)}
    allowed = read_allow(a.allow)

    uses, defs = symbols(layers)
    names = demangle({s for u in uses.values() for s in u})
    calls = collections.defaultdict(set)  # (lower, higher, symbol) -> objects
    matrix = collections.Counter()
    for folder, used in uses.items():
        for sym, objs in used.items():
            for owner in defs.get(sym, ()):
                if owner == folder:
                    continue
                matrix[(folder, owner)] += 1
                if rank[owner] > rank[folder]:
                    calls[(folder, owner, names.get(sym, sym))] |= objs
    incs = includes(folders)

    if a.edges:
        for (x, y), n in sorted(matrix.items(), key=lambda e: (rank[e[0][0]], rank[e[0][1]])):
            print(f"{x:18s} -> {y:18s} {n:4d}{'  UPWARD' if rank[y] > rank[x] else ''}")
    total = sum(matrix.values())
    print(f"check_layers: {len(folders)} layers; symbol edges {total}, upward {len(calls)} "
          f"({len(set(calls) & allowed['calls'])} allowed); "
          f"upward includes {len(incs)} ({len(set(incs) & allowed['includes'])} allowed)")

    bad = 0
    for (x, y, sym), objs in sorted(calls.items()):
        if (x, y, sym) not in allowed["calls"]:
            bad += 1
            print(f"UPWARD CALL {x} -> {y}: {sym}    (from {', '.join(sorted(objs)[:3])})")
    for (x, y, hdr), srcs in sorted(incs.items()):
        if (x, y, hdr) not in allowed["includes"]:
            bad += 1
            print(f"UPWARD INCLUDE {x} -> {y}: {hdr}    (in {', '.join(sorted(srcs)[:3])})")
    stale = {"calls": allowed["calls"] - set(calls), "includes": allowed["includes"] - set(incs)}
    nstale = len(stale["calls"]) + len(stale["includes"])
    if nstale and a.prune:
        prune(a.allow, stale)
        print(f"check_layers: removed {nstale} entries no longer needed from {a.allow}")
    elif nstale:
        for sec in ("calls", "includes"):
            for x, y, what in sorted(stale[sec]):
                print(f"NO LONGER NEEDED [{sec}] {x} -> {y}: {what}")
        print(f"check_layers: {nstale} allow-list entries are no longer needed: remove them "
              f"(scripts/check_layers.py {a.build} --prune); the list only shrinks")
    if bad:
        print(f"check_layers: {bad} upward edges not in {os.path.relpath(a.allow, ROOT)}: a layer may use only "
              "the layers below it (a higher layer installs a table of operations for calls upward)")
    return 1 if bad or (nstale and not a.prune) else 0


def prune(path, stale):
    with open(path) as f:
        lines = f.readlines()
    section = None
    keep = []
    for line in lines:
        body = line.split("#", 1)[0].strip()
        if body in ("[calls]", "[includes]"):
            section = body[1:-1]
        m = EDGE.match(body)
        if m and section and (m.group(1), m.group(2), m.group(3).strip()) in stale[section]:
            continue
        keep.append(line)
    with open(path, "w") as f:
        f.writelines(keep)


if __name__ == "__main__":
    sys.exit(main())
