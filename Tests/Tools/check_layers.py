#!/usr/bin/env python3
"""Fails when a source file includes from a layer above its own, or sideways.

Libraries: HLVPlatform < HLVDownloadManifest < HLVUpdatePolicy < HLVPrototype; inside the app the
folders are layers too. A file may include its own folder or a lower layer."""
import re
import sys
from pathlib import Path

# (path prefix under the root, rank). Same rank, different unit = sideways = refused.
UNITS = [
    ("Sources/HLVPlatform", 0),
    ("Sources/HLVDownloadManifest", 1),
    ("tools/updater-spike/Sources/HLVUpdatePolicy", 2),
    ("Sources/HLVPrototype/Core", 10),
    ("Sources/HLVPrototype/Settings", 11),
    ("Sources/HLVPrototype/Models", 11),
    ("Sources/HLVPrototype/Speech", 12),
    ("Sources/HLVPrototype/Refinement", 12),
    ("Sources/HLVPrototype/Dictation", 13),
    ("Sources/HLVPrototype/Shell", 14),
    ("Sources/HLVPrototype", 15),  # the application object and main
]
# How an include names each unit.
INCLUDE_PREFIX = {
    "Sources/HLVPlatform": "HLVPlatform/",
    "Sources/HLVDownloadManifest": "HLVDownloadManifest/",
    "tools/updater-spike/Sources/HLVUpdatePolicy": "HLVUpdatePolicy/",
}


def unit_of(rel):
    for prefix, rank in UNITS:
        if rel == prefix or rel.startswith(prefix + "/"):
            return prefix, rank
    return None


def unit_of_include(name):
    for prefix, _ in UNITS:
        inc = INCLUDE_PREFIX.get(prefix, prefix.removeprefix("Sources/") + "/")
        if name.startswith(inc):
            # Files straight under HLVPrototype/ belong to the application object.
            return unit_of(prefix + "/" + name[len(inc):])
    return None


def main(root):
    root = Path(root)
    wrong = []
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    for prefix, _ in UNITS:
        base = root / prefix
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            here = unit_of(rel)
            if here[0] != prefix:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = include.match(line)
                if not m:
                    continue
                there = unit_of_include(m.group(1))
                if there is None or there[0] == here[0]:
                    continue
                if there[1] >= here[1]:
                    way = "sideways" if there[1] == here[1] else "up"
                    wrong.append(f"{rel}:{number}: includes {m.group(1)} ({way}: {here[0]} -> {there[0]})")
    for w in wrong:
        print(w)
    print(f"{len(wrong)} include(s) against the layers")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
