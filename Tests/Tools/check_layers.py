#!/usr/bin/env python3
"""Fails when a file of the tree includes something its unit may not use.

Every C/C++ file of the tree belongs to a unit (a library, an app layer, a worker, a tool, the
benchmarks, the tests and their support). Every include, quoted or angled, relative or not, is
resolved to a file of the tree the way the compiler would find it; an include that names the tree
but cannot be placed, or that reaches a unit its own unit may not use, is reported.

  check_layers.py ROOT              check a tree
  check_layers.py --fixtures ROOT   check a tree of deliberate escapes: each wrong include carries
                                    `expect-layers: <kind>` on its line, and exactly those must be
                                    reported, with that kind
"""
import os
import re
import sys
from pathlib import Path

SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp"}

# Folders the compiler searches (-I), in the order the targets give them.
INCLUDE_ROOTS = [
    "Sources",
    "tools/updater-spike/Sources",
    "tools/updater-spike/adapter",
    "tools/updater-spike/install",
    "hlv-fluidaudio-worker",
    "hlv-sage-worker",
    "Tests",
]

# Test helpers that other test folders may share (the test-support library and the fixtures the
# tests of several libraries serve from).
TEST_SUPPORT = [
    "Tests/TestSupport",
    "Tests/HLVDownloadManifest/LoopbackHttpServer.cpp",
    "Tests/HLVDownloadManifest/ManifestFixtures.h",
    "Tests/HLVDownloadManifest/ManifestFixtures.cpp",
    "Tests/HLVUpdater/FakeUpdateBackend.h",
    "Tests/HLVUpdater/ScriptedUpdateEngine.h",
    "Tests/HLVUpdater/TestCertificate.h",
    # The settings window's rig, which the window tests on the X server use too.
    "Tests/HLVPrototype/Core/IdentityBundle.h",
    "Tests/HLVPrototype/Shell/FakeTipStore.h",
    "Tests/HLVPrototype/Shell/LayoutWalk.h",
    "Tests/HLVPrototype/Shell/SettingsRig.h",
    "Tests/HLVPrototype/Shell/SettingsWindowRig.h",
    "Tests/HLVPrototype/Shell/ShellFakes.h",
    "Tests/HLVPrototype/Shell/TabPicture.h",
    # The dictation coordinator's rig, which the dictation tests on the X server use too.
    "Tests/HLVPrototype/Dictation/CoordinatorRig.h",
    "Tests/HLVPrototype/Dictation/FakeTranscriptionProvider.h",
    "Tests/HLVPrototype/Dictation/SyntheticAudio.h",
    "Tests/HLVPrototype/Refinement/FakeRefinementProvider.h",
]
# The part of the test support a benchmark may use: the headers of the test-support targets it
# links (`HLVTestLoopbackServer`); the tests use them too.
BENCH_SUPPORT = ["Tests/HLVDownloadManifest/LoopbackHttpServer.h"]

LIBRARIES = {"platform", "manifest", "update-policy"}

# Inside the app, folders are layers: (prefix, layer, room). A layer may include a lower layer; the
# same layer in another folder is sideways and refused. Inside one folder, rooms are ranked the same
# way: a room may include a lower room of its own folder.
APP_LAYERS = [
    ("Sources/HLVPrototype/Core", 10, 0),
    ("Sources/HLVPrototype/Settings", 11, 0),
    ("Sources/HLVPrototype/Models/Files", 11, 0),
    ("Sources/HLVPrototype/Models/Downloads", 11, 1),
    ("Sources/HLVPrototype/Models", 11, 2),
    ("Sources/HLVPrototype/Speech", 12, 0),
    ("Sources/HLVPrototype/Refinement", 12, 0),
    ("Sources/HLVPrototype/Dictation/Capture", 13, 0),
    ("Sources/HLVPrototype/Dictation/Hotkey", 13, 0),
    ("Sources/HLVPrototype/Dictation/Insertion", 13, 0),
    ("Sources/HLVPrototype/Dictation", 13, 1),  # the coordinator and the session over the rooms
    # The shell: shared widgets and the services under the windows, then what shows them.
    ("Sources/HLVPrototype/Shell/Kit", 14, 0),
    ("Sources/HLVPrototype/Shell/Services", 14, 0),
    ("Sources/HLVPrototype/Shell/Indicator", 14, 1),
    ("Sources/HLVPrototype/Shell/Tray", 14, 1),
    ("Sources/HLVPrototype/Shell/Tabs", 14, 1),  # the model every tab shares
    ("Sources/HLVPrototype/Shell/Tabs/General", 14, 2),
    ("Sources/HLVPrototype/Shell/Tabs/Languages", 14, 2),
    ("Sources/HLVPrototype/Shell/Tabs/Vocabulary", 14, 2),
    ("Sources/HLVPrototype/Shell/Tabs/History", 14, 2),
    ("Sources/HLVPrototype/Shell/Tabs/SpeechModels", 14, 2),
    ("Sources/HLVPrototype/Shell/Tabs/Permissions", 14, 2),
    ("Sources/HLVPrototype/Shell/Tabs/Support", 14, 2),
    ("Sources/HLVPrototype/Shell/Windows", 14, 3),
    ("Sources/HLVPrototype/Shell", 14, 4),  # the app's delegate over the windows, tray and indicator
    ("Sources/HLVPrototype", 15, 0),  # the application object, its wiring and main
]
APP = "Sources/HLVPrototype"


def folder_of(prefix):
    """The app folder a layer or room lies in (Shell for Shell/Tabs/General)."""
    return prefix[len(APP) + 1:].split("/")[0] if prefix != APP else ""


def below(lower, upper):
    """Whether the layer or room `lower` may be included from `upper`."""
    (lp, ll, lr), (up, ul, ur) = lower, upper
    return ll < ul or (ll == ul and folder_of(lp) == folder_of(up) and lr < ur)


# unit -> (path prefixes, units it may include besides itself)
UNITS = {
    "platform": (["Sources/HLVPlatform"], set()),
    "manifest": (["Sources/HLVDownloadManifest"], {"platform"}),
    "update-policy": (["tools/updater-spike/Sources/HLVUpdatePolicy"], {"platform"}),
    "install": (["tools/updater-spike/install"], {"platform"}),
    "update-adapter": (["tools/updater-spike/adapter"], {"platform", "update-policy", "install"}),
    "installer": (["tools/updater-spike/installer"], {"platform", "install"}),
    "sign-update": (["tools/updater-spike/sign-update"], {"platform", "update-policy", "update-adapter"}),
    "download-service": (["Sources/HLVModelDownloaderXPC"], {"platform", "manifest"}),
    "speech-worker": (["hlv-fluidaudio-worker"], set()),
    "sage-worker": (["hlv-sage-worker"], set()),
    # The audio helper shares the plain header of its records with the app.
    "audio-capture": (["hlv-audio-capture"], {"platform"}),
    "test-support": (TEST_SUPPORT, None),  # filled in below: everything of production
    "bench-support": (BENCH_SUPPORT, None),
    "bench": (["bench"], None),
    "fixtures": (["Tests/Fixtures"], set()),
    # The plain helpers (no Qt, nothing else of the tree) that the speech worker shares with the
    # app and the installer: hashing, opening regular files and telling which program a process
    # runs.
    "plain-files": ([
        "Sources/HLVDownloadManifest/Sha256.h",
        "Sources/HLVDownloadManifest/Sha256.cpp",
        "Sources/HLVPlatform/Util/RegularFile.h",
        "Sources/HLVPlatform/Util/RegularFile.cpp",
        "Sources/HLVPlatform/Util/RunningProgram.h",
        "Sources/HLVPlatform/Util/RunningProgram.cpp",
    ], set()),
}
for layer in APP_LAYERS:
    lower = {other[0] for other in APP_LAYERS if below(other, layer)}
    extra = {"update-adapter", "install"} if layer[1] >= 14 else set()
    UNITS[layer[0]] = ([layer[0]], LIBRARIES | lower | extra)

for name, (_, allowed) in UNITS.items():
    if allowed is not None and name not in ("fixtures", "plain-files"):
        allowed.add("plain-files")

PRODUCTION = [u for u in UNITS if u not in ("test-support", "bench-support", "bench", "fixtures")]
UNITS["test-support"] = (TEST_SUPPORT, set(PRODUCTION) | {"bench-support"})
UNITS["bench-support"] = (BENCH_SUPPORT, set(PRODUCTION))
UNITS["bench"] = (["bench"], set(PRODUCTION) | {"bench-support"})
TEST_FOLDERS = ["HLVDownloadManifest", "HLVFluidAudioWorker", "HLVModelDownloaderXPC", "HLVPlatform",
                "HLVPrototype", "HLVSageWorker", "HLVUpdater", "HLVX11", "Tools"]
for folder in TEST_FOLDERS:
    UNITS["Tests/" + folder] = (["Tests/" + folder], set(PRODUCTION) | {"test-support", "bench-support", "fixtures"})

# Not scanned besides build trees (any folder holding a CMakeCache.txt): the fixture trees, which
# hold deliberate faults, and CTest's own output.
SKIPPED = ("Tests/Fixtures", "Testing")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
EXPECT = re.compile(r"expect-layers:\s*([a-z-]+)")


def under(rel, prefix):
    return rel == prefix or rel.startswith(prefix + "/")


def unit_of(rel):
    """The unit a path of the tree belongs to: the longest matching prefix."""
    best, length = None, -1
    for name, (prefixes, _) in UNITS.items():
        for prefix in prefixes:
            if under(rel, prefix) and len(prefix) > length:
                best, length = name, len(prefix)
    return best


def tree_names(root):
    """First path parts that name the tree in an include (HLVPrototype/, TestSupport/, …)."""
    names = set()
    for base in INCLUDE_ROOTS:
        folder = root / base
        if folder.is_dir():
            names.update(p.name for p in folder.iterdir() if p.is_dir())
    return names


def resolve(root, source, kind, name):
    """The tree file an include names, or None; raises ValueError when it leaves the tree."""
    candidates = [source.parent / name] if kind == '"' else []
    candidates += [root / base / name for base in INCLUDE_ROOTS]
    for candidate in candidates:
        if candidate.is_file():
            resolved = candidate.resolve()
            try:
                return resolved.relative_to(root.resolve()).as_posix()
            except ValueError:
                raise ValueError(name)
    return None


def source_files(root):
    """The C and C++ files of the tree, without build trees, hidden folders and fixture trees."""
    files = []
    for folder, subfolders, names in os.walk(root):
        here = Path(folder)
        rel = here.relative_to(root).as_posix()
        subfolders[:] = sorted(
            d for d in subfolders
            if not d.startswith(".") and not (here / d / "CMakeCache.txt").exists()
            and not any(under((Path(rel) / d).as_posix(), s) for s in SKIPPED))
        files += [here / n for n in sorted(names) if Path(n).suffix in SUFFIXES]
    return files


def check(root):
    """[(rel, line number, kind, message)] of every include against the rules."""
    root = Path(root)
    names = tree_names(root)
    found = []
    for path in source_files(root):
        rel = path.relative_to(root).as_posix()
        here = unit_of(rel)
        if here is None:
            found.append((rel, 0, "unplaced", "belongs to no unit of the tree"))
            continue
        allowed = UNITS[here][1] | {here}
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            try:
                target = resolve(root, path, kind, name)
            except ValueError:
                found.append((rel, number, "unplaced", f"includes {name}, outside the tree"))
                continue
            if target is None:
                # A quoted include, or one under a folder of the tree, must be a file of the tree.
                if kind == '"' or name.split("/")[0] in names:
                    found.append((rel, number, "unplaced", f"includes {name}, which is no file of the tree"))
                continue
            there = unit_of(target)
            if there is None:
                found.append((rel, number, "unplaced", f"includes {target}, which belongs to no unit"))
            elif there not in allowed:
                found.append((rel, number, way(here, there), f"includes {target} ({here} -> {there})"))
    found += bench_sources(root)
    return found


def way(here, there):
    layers = {layer[0]: layer for layer in APP_LAYERS}
    if there in ("test-support", "bench-support") or there.startswith("Tests/"):
        return "test-code"
    if here in layers and there in layers:
        return "up" if below(layers[here], layers[there]) else "sideways"
    return "forbidden"


def bench_sources(root):
    """A benchmark program compiles no test source: it links a test-support target instead."""
    found = []
    source = re.compile(r"add_executable\s*\(([^)]*)\)", re.S)
    for cmake in sorted((root / "bench").rglob("*.cmake")) if (root / "bench").is_dir() else []:
        text = cmake.read_text()
        for m in source.finditer(text):
            for token in re.finditer(r"\S+", m.group(1)):
                if "Tests/" in token.group(0):
                    number = text[: m.start(1) + token.start()].count("\n") + 1
                    rel = cmake.relative_to(root).as_posix()
                    found.append((rel, number, "test-code", f"compiles the test source {token.group(0)}"))
    return found


def expected(root):
    """[(rel, line number, kind)] of the escapes a fixture tree marks."""
    marks = []
    for path in sorted(Path(root).rglob("*")):
        if not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = EXPECT.search(line)
            if m:
                marks.append((rel, number, m.group(1)))
    return marks


def main(argv):
    fixtures = "--fixtures" in argv
    args = [a for a in argv if a != "--fixtures"]
    root = Path(args[0] if args else ".")
    found = check(root)
    for rel, number, kind, message in found:
        print(f"{rel}:{number}: {kind}: {message}")
    if not fixtures:
        print(f"{len(found)} include(s) against the layers")
        return 1 if found else 0
    got = {(rel, number, kind) for rel, number, kind, _ in found}
    want = set(expected(root))
    for rel, number, kind in sorted(want - got):
        print(f"MISSED {rel}:{number}: {kind}")
    for rel, number, kind in sorted(got - want):
        print(f"UNEXPECTED {rel}:{number}: {kind}")
    print(f"{len(want & got)} of {len(want)} planted escape(s) reported")
    return 0 if got == want else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
