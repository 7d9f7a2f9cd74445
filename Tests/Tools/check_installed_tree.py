#!/usr/bin/env python3
"""Installs the build into a fresh prefix and checks the installed tree: the bundle holds exactly
what its marker lists (the files an update may replace), nothing test-only is installed, and
outside the bundle there is only the launcher, the desktop entry and the icon.

usage: check_installed_tree.py BUILD_DIR [BUNDLE_FOLDER]
"""
import os
import subprocess
import sys
import tempfile

HEADER = "halvane-bundle-files 1"
MARKER = ".halvane-bundle"
OUTSIDE = {"bin/halvane", "share/applications/halvane.desktop", "share/icons/hicolor/scalable/apps/halvane.svg"}
TEST_ONLY = {"bin/HLVPrototypeTinyModels"}


def tree(root):
    found = set()
    for folder, folders, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for name in folders:
            path = os.path.normpath(os.path.join(rel, name))
            if os.path.islink(os.path.join(folder, name)):
                found.add(path)
            else:
                found.add(path + "/")
        for name in files:
            found.add(os.path.normpath(os.path.join(rel, name)))
    return found


def main():
    build = sys.argv[1]
    bundle_folder = sys.argv[2] if len(sys.argv) > 2 else "Halvane"
    faults = []
    with tempfile.TemporaryDirectory() as prefix:
        done = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            print(done.stdout)
            return 1
        installed = tree(prefix)
        bundle = os.path.join(prefix, bundle_folder)
        with open(os.path.join(bundle, MARKER), encoding="utf-8") as marker:
            lines = marker.read().split("\n")
        if lines[0] != HEADER or lines[-1] != "":
            faults.append("the marker holds no file list")
        listed = set(lines[1:-1])
        in_bundle = {p[len(bundle_folder) + 1:] for p in installed if p.startswith(bundle_folder + "/")}
        in_bundle.discard(MARKER)
        in_bundle.discard("")
        for path in sorted(in_bundle - listed):
            faults.append(f"installed but not listed: {path}")
        for path in sorted(listed - in_bundle):
            faults.append(f"listed but not installed: {path}")
        for path in sorted(TEST_ONLY & (in_bundle | listed)):
            faults.append(f"test-only program installed or listed: {path}")
        for required in ("Info.json", "bin/HLVPrototype", "bin/hlv-update-installer"):
            if required not in in_bundle:
                faults.append(f"missing: {required}")
        outside = {p for p in installed if not p.startswith(bundle_folder + "/") and not p.endswith("/")}
        for path in sorted(outside - OUTSIDE):
            faults.append(f"installed outside the bundle: {path}")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
