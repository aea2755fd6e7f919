#!/usr/bin/env python3
"""Checks every '#include "<folder>/..."' of the engine against its layer table.

The engine's folders stand in one column, lowest first; a folder may include itself and every
folder below it, never one above. Every engine source lives in one of these folders and names
the folder of each engine header it includes. The client library's folders are checked by
tests/waclient/layers.py. Usage: layers.py <repo root>
"""
import os
import re
import sys

# Lowest first: each folder may include the folders before it.
LAYERS = [
    "base",          # database, settings, secrets and dialogs, shell link, JSON, texts, system
    "model",         # the model layer: records, the fail-over chain, the Gemini adapter
    "shop",          # catalogue and media, documents, spreadsheets, customers
    "appointments",  # booking, calendar, reminders
    "agent",         # the sales agent: turns, prompt, rules, tools, follow-ups, photo matching
    "whatsapp",      # the WhatsApp bridge over the client library
    "app",           # the root object, the channels, developer HTTP, backup, the program
]
LEVEL = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")
LOOSE_OK = {"CMakeLists.txt", "README.md"}


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else "."
    engine = os.path.join(repo, "engine")
    client = os.path.join(repo, "waclient")
    faults = []
    client_folders = set()
    if os.path.isdir(client):
        client_folders = {n for n in os.listdir(client) if os.path.isdir(os.path.join(client, n))}
    for name in LAYERS:
        if name in client_folders:
            faults.append(f"engine/{name}: the name is a client folder's too")

    headers = {}  # header file name -> folder
    for entry in sorted(os.listdir(engine)):
        path = os.path.join(engine, entry)
        if os.path.isdir(path):
            if entry not in LEVEL:
                faults.append(f"engine/{entry}: folder missing from the layer table")
                continue
            for d, _, names in os.walk(path):
                for n in names:
                    if n.endswith(SOURCES):
                        headers.setdefault(n, entry)
        elif entry not in LOOSE_OK:
            faults.append(f"engine/{entry}: a source outside the subsystem folders")

    for folder in LAYERS:
        root = os.path.join(engine, folder)
        if not os.path.isdir(root):
            continue
        for d, _, names in os.walk(root):
            for n in sorted(names):
                if not n.endswith(SOURCES):
                    continue
                path = os.path.join(d, n)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    inc = m.group(1)
                    line = text.count("\n", 0, m.start()) + 1
                    where = f"{os.path.relpath(path, repo)}:{line}"
                    first = inc.split("/", 1)[0] if "/" in inc else None
                    if first is None:
                        if inc in headers:
                            faults.append(f'{where}: "{inc}" does not name its folder '
                                          f'("{headers[inc]}/{inc}")')
                        continue
                    if first in LEVEL and LEVEL[first] > LEVEL[folder]:
                        faults.append(f'{where}: {folder}/ may not include "{inc}" '
                                      f"({first}/ stands above it)")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
