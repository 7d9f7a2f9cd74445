#!/usr/bin/python3
"""Writes a copy of the approved-downloads data file whose speech model files are pinned to
the tiny test models in <models>: the table an app build for the end-to-end test is compiled
with, so that build accepts those files and no others.

usage: tiny_model_manifest.py <approved-downloads.json> <models folder> <output.json>
"""
import hashlib
import json
import os
import sys


def main():
    source, models, output = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        data = json.load(f)
    for entry in data["speechModel"]["files"]:
        path = os.path.join(models, entry["path"])
        with open(path, "rb") as f:
            content = f.read()
        entry["size"] = len(content)
        entry["sha256"] = hashlib.sha256(content).hexdigest()
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2)
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
