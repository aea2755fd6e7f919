#!/usr/bin/env python3
"""Checks every '#include "<folder>/..."' of the WhatsApp client against its layer table.

A folder may include itself and the folders listed for it; the engine may include only the
client's public folders. Folders that do not exist yet are in the table already, so a new
folder is checked from its first file on. Usage: layers.py <repo root>
"""
import os
import re
import sys

# folder -> (level, folders it may include besides itself)
LOWER = "lower"  # every folder of a lower level
TABLE = {
    "util": (0, set()),
    "protocol": (1, {"util"}),
    "proto": (1, {"util"}),
    "types": (2, {"util", "proto", "protocol"}),
    "crypto": (3, {"util", "types"}),
    "binary": (3, {"util", "types", "protocol"}),
    "store": (4, {"util", "proto", "types", "crypto"}),
    "socket": (4, {"util", "crypto"}),
    "client": (5, LOWER),
    "pair": (6, LOWER),
    "users": (6, LOWER),
    "media": (6, LOWER),
    "groups": (7, {"client", "users", LOWER + "-client"}),
    # media, appstate and send only through client/hooks.h
    "receive": (8, {"client", "users", LOWER + "-client"}),
    "send": (9, LOWER),
    "appstate": (10, LOWER),
    "notify": (11, LOWER),
    "api": (12, LOWER),
}
ENGINE_ALLOWED = {"api", "types", "store", "util"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def allowed(folder):
    level, rule = TABLE[folder]
    if rule == LOWER:
        return {f for f, (l, _) in TABLE.items() if l < level} | {folder}
    out = {folder}
    for r in rule:
        if r == LOWER + "-client":  # everything below the client layer
            out |= {f for f, (l, _) in TABLE.items() if l < TABLE["client"][0]}
        else:
            out.add(r)
    return out


def target_folder(inc, proto_subdirs):
    first = inc.split("/", 1)[0]
    if "/" not in inc:
        return None
    if first in TABLE:
        return first
    if first in proto_subdirs:  # generated schema headers: "waE2E/....pb.h"
        return "proto"
    return None


def files_under(root):
    for d, _, names in os.walk(root):
        for n in names:
            if n.endswith(SOURCES):
                yield os.path.join(d, n)


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else "."
    wa = os.path.join(repo, "waclient")
    proto = os.path.join(wa, "proto")
    proto_subdirs = {n for n in os.listdir(proto) if os.path.isdir(os.path.join(proto, n))}
    faults = []

    def check(path, may, who):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            t = target_folder(m.group(1), proto_subdirs)
            if t is not None and t not in may:
                line = text.count("\n", 0, m.start()) + 1
                faults.append(f"{os.path.relpath(path, repo)}:{line}: {who} may not include "
                              f'"{m.group(1)}"')

    for folder in sorted(os.listdir(wa)):
        if not os.path.isdir(os.path.join(wa, folder)):
            continue
        if folder not in TABLE:
            faults.append(f"waclient/{folder}: folder missing from the layer table")
            continue
        may = allowed(folder)
        for path in files_under(os.path.join(wa, folder)):
            check(path, may, folder + "/")
    engine = os.path.join(repo, "engine")
    if os.path.isdir(engine):
        for path in files_under(engine):
            check(path, ENGINE_ALLOWED, "the engine")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
