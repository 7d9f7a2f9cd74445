#!/usr/bin/env python3
"""Kills the update installer and the launcher at each of their file operations and waits.

For each of six stand-in releases (one that works, one that quits at once, one that the user quits
a second after each start under watch, one that crashes 3 s after its start, one that hangs once it
has reported its start, one that fails in the dynamic linker) and each program (the installer of an update; the launcher finishing an update whose
installer was killed after the swap), the program runs once under strace to list its calls, then
once for each call, killed just before it (strace's injection of SIGKILL at that call). Then the
user starts the app, through the launcher or straight from the bundle's program, and the sweep
checks that exactly one app runs, from the complete bundle in place: the new version only when it
works, and that two apps never ran at once. The user starts once: a point never passes by a second
start. A release that quits by itself may leave nothing running after that start, when a notice said
that it closed as it started (the next start tries it again). A release the user quits is never
undone and nothing starts after its quit: once it was quit after the user's start began, no app
starts and none runs; otherwise one runs, as above. A release whose program cannot start (the
dynamic linker fails) is only ever started through the launcher: started from the bundle, nothing
can bring the old version back.

Every desktop notice (a stand-in notify-send writes them down; a program waits for its notifier, so
its notices are down before it ends) is checked against what happened:
none but the launcher's and the trial's own, at most one verdict, "being restored" only when the
previous version runs in the end, "closed as it started" only of the release that quits by itself,
"quit while it was starting" only after the user's quit, "not responding" only of the release that
hangs, a long wait's notice only when an app runs in the end or a verdict follows, and a start that
leaves nothing running (other than after the user's quit) says why.

A share of the points (every few kill points of each program, and the run without a kill) is run
again with the user's start made while the program still works, at a few moments after it began:
the installer's app is then still running or quitting for its install when the first of them
comes. As the app does, it takes the install before it starts the installer and begins its quit
only once the installer says it holds it; should the installer end before, it gives the install back
and runs on. The same checks hold, and a start never leaves two versions running. A quit of the
release the user quits that comes with the user's start (within TIE_S) may
count either way.

A few points more straddle the installer's swap and its undo with a start of the bundle's program:
made just before the swap (or, for a release whose trial fails, just before the undo), it reaches
its first step only after it (the stand-in app stops at its entry until the swap or the undo is
seen), its program's folder moved aside; it must run the version in place, never the copy aside
(`--straddling-only` runs just these).

More points have the app quit by the user during the installer's hand-over, with the installer
killed at each of its calls up to its word that it holds the install and its first looks after it,
and at a share of its later calls (`--quit-in-handover-only` runs just these). The quit comes
before the installer's first step (the installer under strace is slow to start), once the installer
has adopted the install and is about to say so (strace holds its byte back), or as its byte comes
(there, still unread, as the app quits): the earlier calls are killed with the quit after the
adopt (the installer is killed before it, or as it hears the withdrawal), the later ones with the
quit as the byte comes, where the install goes on; the run without a kill has each moment. As the
app does, the app withdraws the install while the installer has not said that it holds it (a byte
on its channel, then the journal and the staged update go) and ends; at one point of each release
and start the app's own hand-over (`hlv-handover-test-app`, the engine's code) takes the install,
starts the installer and withdraws it. The installer must then do nothing: the user's start runs
the old version, from the whole bundle, and no reason of a failed install is left. Should the
installer's word have come first, the app quits for the install and the checks above hold. Each
run says how many of these points reached their kill point.

Needs a development build with the tests (the installer's and launcher's fault switch, which
shortens the settling time, the stand-in app and the app's hand-over) and strace. Not part of `make test`: it runs
for about 50 minutes with its default 6 jobs; `--release`,
`--program`, `--start` and `--no-during` run a part of it.

    Tests/Tools/update_kill_point_sweep.py --build build [--jobs 6] [--release good] [--start bundle]
"""

import argparse
import concurrent.futures
import fcntl
import glob
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The calls at which a program is killed: everything that changes a file or folder, takes a lock,
# or waits.
CALLS = ("rename,renameat,renameat2,unlink,unlinkat,link,linkat,mkdir,mkdirat,rmdir,fsync,"
         "fdatasync,flock,ftruncate,fallocate,write,poll,ppoll,wait4,waitid,nanosleep,"
         "clock_nanosleep,pidfd_open,socketpair,sendto,recvfrom")
CRASH_AFTER_S = 3
# Settling time well past the crash; short waits elsewhere keep a point within seconds.
FAULTS = "settle-ms=4500,answer-ms=3000,start-wait-ms=10000"
# How long a point waits, after the user's start has ended or become the app, for a late crash.
QUIET_S = CRASH_AFTER_S + 1
RELEASES = ("good", "quits", "asked", "crashes", "hangs", "linker")
# How long the release the user quits runs under watch before the user quits it: well within the
# settling time.
ASKED_AFTER_S = 1
# A quit this close after the user's start came with it: the start is made when its launcher first
# looks at the journal, a moment after the user's click.
TIE_S = 0.2
# How the user starts the app after the kill: the desktop entry's launcher, or the bundle's program.
STARTS = ("launcher", "bundle")
# The user's start made while the installer or the launcher still works: seconds after it began. From
# before the installer takes the install over to the new version's trial: its start, its settling
# time, just before and during its watcher's question (at 4.5 s, answered within 3 s).
# The installer's app begins its quit once the installer says it holds the install (heard every
# INSTALL_VISIBLE_POLL_S) and has quit APP_QUITS_S later, so the first starts fall before or within
# the app's quit, the others within the new version's trial.
DURING_S = (0.02, 0.1, 0.5, 1.5, 4.0, 5.0)
APP_QUITS_S = 0.3
INSTALL_VISIBLE_POLL_S = 0.01
# How many kill points of each program get such starts (spread over its calls), besides its run
# without a kill.
DURING_POINTS = 6
# When the user starts the app after quitting it during the installer's hand-over.
QUIT_IN_HANDOVER_START_S = 0.5
# When the user quits the app during the installer's hand-over: before the installer's first step;
# once the installer has adopted the install and is about to say so (its byte held back QUIT_HOLD_US
# by strace, as a loaded machine may); or as its byte comes (there, still unread, as the app quits).
QUIT_MOMENTS = ("before-first-step", "after-adopt", "as-the-byte-comes")
QUIT_HOLD_US = 300_000
# How the kernel numbers the calls the installer is held at, by machine.
CALL_NUMBERS = {"x86_64": {"sendto": 44}, "aarch64": {"sendto": 206}}
# The installer's calls after its byte where it hears a withdrawal: it opens the app's pidfd, then
# looks at its channel.
HEARD_AFTER_BYTE = 2
# How long a point waits for its quit's moment before the user quits all the same.
QUIT_MOMENT_LIMIT_S = 30
MARKER = ".halvane-bundle"
# Two started apps that both run this long after they were started ran side by side (a start that
# hands over to the app that runs ends within a moment).
BESIDE_S = 1.0
# How often the sweep looks at the running apps for two at once.
LOOK_S = 0.05
# The notices of the launcher and the trial, by their summaries (and the text that tells them apart).
NOTICES = {
    "wait": "Halvane is finishing an update.",
    "wait-previous": "Halvane is waiting for its previous copy to close.",
    "restoring": "so the previous version is being restored",
    "closed": "Halvane closed as it started.",
    "quit": "Halvane was quit while it was starting.",
    "not-responding": "Halvane is running but did not answer.",
}
# Which releases a start straddles the installer's swap of (their starts from the bundle's program),
# and which its undo of (those whose trial fails).
STRADDLE_SWAP = ("good", "quits", "asked", "crashes", "hangs")
STRADDLE_UNDO = ("crashes", "hangs")
# How often the sweep looks for the swap or the undo a straddling start waits for.
STRADDLE_LOOK_S = 0.002
# The stand-in app's script ends with this when it took the lock and found an install at work: its
# program then waits for the install, as the app does.
INSTALL_AT_WORK_STATUS = 75


def find(build, pattern):
    found = sorted(glob.glob(os.path.join(build, "**", pattern), recursive=True))
    found = [f for f in found if os.path.isfile(f) and os.access(f, os.X_OK)]
    if not found:
        sys.exit(f"{pattern} not found below {build}: build with the tests first")
    return os.path.abspath(found[0])


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode())
    os.chmod(path, mode)


def stub_script(work, build, kind):
    """The stand-in app's script, run by a copy of the stand-in program (its own executable file
    for each bundle, as which copy runs is told by the process's executable)."""
    runs = os.path.join(work, "runs")
    events = os.path.join(work, "events")
    instance = os.path.join(work, "instance")
    s = "#!/bin/bash\nme=${HLV_TEST_APP_PID:-$$}\nfd=$HLV_UPDATE_STARTED_FD\n"
    s += f"[ -n \"$HLV_UPDATE_ONLY_ASK\" ] || echo \"start $me {build}\" >> '{events}'\n"
    # One instance per display: a start while one runs hands over to it when it answers.
    journal = os.path.join(work, "apps", ".Halvane.update-journal")
    quitting = os.path.join(work, "quitting")
    # One that quits (for its install) no longer takes requests: a start without a watcher waits for
    # it to end and takes its place, as the app does.
    # A trial's start (under watch) that finds another copy of the app on the lock (another bundle's
    # program) runs beside it and takes the lock once that copy lets go, as the app does.
    s += (f"l=8; [ \"$fd\" != 8 ] || l=7\neval \"exec $l>>'{instance}'\"\nbeside=\n"
          f"if ! flock -n $l && ! {{ [ -z \"$fd\" ] && [ \"$(cat '{quitting}' 2>/dev/null)\" = \"$(cat '{instance}')\" ] "
          f"&& flock -w 30 $l; }}; then\nh=$(cat '{instance}')\n"
          "if [ -n \"$fd\" ] && [ -z \"$HLV_UPDATE_ONLY_ASK\" ] && "
          "[ \"$(readlink /proc/$h/exe)\" != \"$(readlink /proc/$me/exe)\" ]; then beside=1\n"
          f"( flock $l; echo $me > '{instance}' ) &\nelse\nif [ -n \"$fd\" ]; then\n"
          "if [ \"$(sed -n 's/.*) \\(.\\).*/\\1/p' /proc/$h/stat)\" = T ]; then printf \"4$h\" >&$fd; "
          "else printf \"2$h\" >&$fd; fi\nfi\nexit 0\nfi\nfi\n"
          f"[ -n \"$beside\" ] || echo $me > '{instance}'\n")
    # As the app: a start that took the lock without a watcher looks for an install at work (the app
    # that held the lock may have taken one as it quit); with one, it lets go of the lock and its
    # program waits for that install (INSTALL_AT_WORK_STATUS). It looks beside the bundle its program
    # lies in, as the app does: a program whose folder was moved aside finds no journal there.
    s += ("own=$(dirname \"$(dirname \"$0\")\")\nj=\"$(dirname \"$own\")/.$(basename \"$own\").update-journal\"\n"
          "if [ -z \"$beside\" ] && [ -z \"$fd\" ] && ( exec 6<\"$j\" && ! flock -n -s 6 ) 2>/dev/null; "
          f"then exit {INSTALL_AT_WORK_STATUS}; fi\n")
    s += f"[ -n \"$HLV_UPDATE_ONLY_ASK\" ] || echo \"$me {build}\" >> '{runs}'\n"
    # As the app under watch: the trial's journal learns that it holds the lock.
    s += (f"[ -n \"$beside\" ] || [ -z \"$fd\" ] || [ -n \"$HLV_UPDATE_ONLY_ASK\" ] || [ ! -f '{journal}' ] || "
          f"echo \"instance $me\" >> '{journal}'\n")
    s += "[ -z \"$HLV_UPDATE_ONLY_ASK\" ] || exit 0\n"
    s += "if [ -n \"$fd\" ]; then printf 1 >&$fd; fi\n"
    if kind == "quits":
        s += "exit 0\n"
    if kind == "asked":
        # The user quits it while it is tried: it says so on its channel and, as the app under watch
        # does, in the trial's journal, then ends with a zero status. Started unwatched it runs on.
        s += (f"if [ -n \"$fd\" ]; then\nsleep {ASKED_AFTER_S}\necho \"quit $me $(date +%s.%N)\" >> '{events}'\n"
              f"[ ! -f '{journal}' ] || echo \"asked $me\" >> '{journal}'\nprintf 5 >&$fd\nexit 0\nfi\n")
    if kind == "crashes":
        s += f"( sleep {CRASH_AFTER_S}; kill -SEGV $$ ) &\n"
    if kind == "hangs":
        # Its event loop stops turning: nothing is answered any more, neither its watcher nor a
        # later start (which sees it stopped, as the app's socket would stay silent).
        s += "kill -STOP $me $$\n"
    s += "[ -z \"$fd\" ] || while read -r -n1 -u $fd q; do printf 3 >&$fd; done\nexec sleep 600\n"
    return s


def write_bundle(at, work, build, kind, stub):
    shutil.rmtree(at, ignore_errors=True)
    program = os.path.join(at, "bin", "HLVPrototype")
    if kind == "linker":
        with open("/usr/bin/true", "rb") as f:
            binary = f.read()
        write(program, binary.replace(b"libc.so.6", b"libX.so.6"), 0o755)
    else:
        os.makedirs(os.path.dirname(program), exist_ok=True)
        shutil.copyfile(stub, program)
        os.chmod(program, 0o755)
        write(program + ".sh", stub_script(work, build, kind))
    write(os.path.join(at, "Info.json"),
          json.dumps({"CFBundleIdentifier": "app.halvane.mac", "CFBundleVersion": build}))
    write(os.path.join(at, "Resources", "notes.txt"), f"build {build}")
    paths = []
    for folder, dirs, files in os.walk(at):
        for name in dirs:
            paths.append(os.path.relpath(os.path.join(folder, name), at) + "/")
        for name in files:
            relative = os.path.relpath(os.path.join(folder, name), at)
            if relative != MARKER:
                paths.append(relative)
    write(os.path.join(at, MARKER), "halvane-bundle-files 1\n" + "".join(p + "\n" for p in sorted(paths)))


def bundle_whole(at):
    try:
        with open(os.path.join(at, MARKER)) as f:
            lines = f.read().split("\n")
    except OSError:
        return False
    if lines[0] != "halvane-bundle-files 1":
        return False
    listed = {line for line in lines[1:] if line}
    present = set()
    for folder, dirs, files in os.walk(at):
        for name in dirs:
            present.add(os.path.relpath(os.path.join(folder, name), at) + "/")
        for name in files:
            relative = os.path.relpath(os.path.join(folder, name), at)
            if relative != MARKER:
                present.add(relative)
    return listed == present and "Info.json" in present


def state_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def running_apps(work):
    """(process, build) of every started app that runs (not ended, not a zombie)."""
    apps = []
    try:
        with open(os.path.join(work, "runs")) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and state_of(int(fields[0])) not in (None, "Z", "X"):
                    apps.append((int(fields[0]), fields[1]))
    except OSError:
        pass
    return apps


def end_everything(work, processes):
    pids = {pid for pid, _ in running_apps(work)}
    try:
        with open(os.path.join(work, "runs")) as f:
            pids |= {int(line.split()[0]) for line in f if line.split()}
    except OSError:
        pass
    for pid in pids:
        for target in (-pid, pid):
            try:
                os.kill(target, signal.SIGKILL)
            except OSError:
                pass
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.wait()


class Point:
    def __init__(self, tools, release, program, call=None, index=0, start="launcher", during=None,
                 quits=None, straddle=None, engine=False):
        self.tools, self.release, self.program, self.call, self.index = tools, release, program, call, index
        # straddle: "swap" or "undo", the installer's step the user's start (the bundle's program)
        # is made just before and reaches its first step after. quits: one of QUIT_MOMENTS, when the
        # user quits the app during the hand-over.
        self.start, self.during, self.quits, self.straddle = start, during, quits, straddle
        self.killed = False  # whether the program was killed at its call, once run
        # engine: the app's own hand-over (hlv-handover-test-app) takes the install, starts the
        # installer and withdraws the install at the user's quit.
        self.engine = engine
        # hold: (call, index, "enter" or "exit"), where the installer is held for a quit after its
        # adopt: before its byte (its first sendto). A quit within the adopt is one before it: the
        # adopt finds the journal gone.
        self.hold = ("sendto", 1, "enter") if quits == "after-adopt" else None

    def name(self):
        return (f"{self.release}/{self.program}/" + (f"{self.call}#{self.index}" if self.call else "unkilled") +
                f"/{self.start}" + (f"/during+{self.during}s" if self.during is not None else "") +
                (f"/quit-in-handover-{self.quits}" if self.quits else "") + ("/engine" if self.engine else "") +
                (f"/straddling-the-{self.straddle}" if self.straddle else ""))


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


class Detached:
    """A process the sweep did not start (the installer the app's hand-over started), watched by
    its id as a started one is."""

    def __init__(self, pid):
        self.pid, self.returncode = pid, None

    def poll(self):
        return None if state_of(self.pid) not in (None, "Z", "X") else 0

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass

    def wait(self):
        while self.poll() is None:
            time.sleep(LOOK_S)


def environment(faults, work=None):
    # The notices go to the point's stand-in notify-send.
    path = (os.path.join(work, "notifier") + ":" if work else "") + "/usr/bin:/bin"
    return {"PATH": path, "HLV_UPDATE_INSTALLER_TEST_FAULTS": faults, "LC_ALL": "C"}


def set_up(tools, work, release):
    root = os.path.join(work, "apps")
    bundle = os.path.join(root, "Halvane")
    staged = os.path.join(root, ".Halvane.update-Ab12Cd", "bundle")
    write_bundle(bundle, work, "100", "good", tools["stub"])
    write_bundle(staged, work, "200", release, tools["stub"])
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy2(tools["launcher"], os.path.join(root, "bin", "halvane"))
    notices = os.path.join(work, "notices")
    write(os.path.join(work, "notifier", "notify-send"),
          f"#!/bin/sh\nprintf '%s %s\\n' \"$(date +%s.%N)\" \"$*\" >> '{notices}'\n", 0o755)
    return root, bundle, staged


def dead_process():
    child = subprocess.Popen(["/bin/true"])
    child.wait()
    return str(child.pid)


def command(tools, program, bundle, staged, app=None, handed=()):
    if program == "installer":
        return [tools["installer"]] + list(handed) + [app or dead_process(), bundle, staged, "bin/HLVPrototype"]
    return [os.path.join(os.path.dirname(bundle), "bin", "halvane")]


def take_install(bundle, staged):
    """As the app takes its install before it starts the installer: the journal, written in full,
    locked and linked into place (every start sees the install at work from then on). Its
    descriptor, which the installer inherits; None when another install's journal lies there."""
    root = os.path.dirname(bundle)
    old = os.stat(bundle)
    text = f"hlv-update-journal 1\nold {old.st_dev} {old.st_ino}\naside {staged}\n".encode()
    fd = os.open(root, os.O_TMPFILE | os.O_RDWR, 0o600)
    folder = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.write(fd, text)
        os.fsync(fd)
        # A folder's descriptor makes it linkat(), which follows /proc's link to the unnamed file.
        os.link(f"/proc/self/fd/{fd}", ".Halvane.update-journal", dst_dir_fd=folder, follow_symlinks=True)
        os.fsync(folder)
    except OSError:
        os.close(fd)
        return None
    finally:
        os.close(folder)
    return fd


def give_back_install(root, journal):
    """As the app gives its install back when the installer ended before it held it."""
    if journal is None:
        return
    try:
        os.unlink(os.path.join(root, ".Halvane.update-journal"))
    except OSError:
        pass
    os.close(journal)


def kill_installer_after_swap(tools, bundle, staged):
    installer = subprocess.Popen(command(tools, "installer", bundle, staged),
                                 env=environment(FAULTS + ",stop-after-swap"), stderr=subprocess.DEVNULL)
    while state_of(installer.pid) not in ("T", "t", None, "Z"):
        time.sleep(0.02)
    installer.kill()
    installer.wait()


def await_launcher(process, work, limit_s, traced=False):
    """Until the launcher ended or became the app (its process is a started app's; under strace,
    the launcher is strace's child)."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return True
        if any(pid == process.pid or (traced and parent_of(pid) == process.pid) for pid, _ in running_apps(work)):
            return True
        time.sleep(0.05)
    return False


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def events_of(work):
    try:
        with open(os.path.join(work, "events")) as f:
            return [line.split() for line in f if line.split()]
    except OSError:
        return []


def started_after_a_quit(work):
    """Whether the user's start was followed by a quit of the app, whether any app started after
    such a quit, and whether that quit came with the start (within TIE_S of it: either may count as
    the user's last act)."""
    quit_seen = started_after = tie = False
    user_at = None
    for event in events_of(work):
        if event[0] == "user":
            user_at = float(event[1]) if len(event) > 1 else 0.0
        elif event[0] == "quit" and user_at is not None:
            quit_seen = True
            tie = tie or (len(event) > 2 and float(event[2]) - user_at < TIE_S)
        elif event[0] == "start" and quit_seen:
            started_after = True
    return quit_seen, started_after, tie


def begin_users_start(root, work, processes, start, stopped=False):
    """The user's start, made now; None when there is nothing to start. `stopped`: the stand-in app
    stops at its entry (its program's file is the one it was started from) until continued."""
    with open(os.path.join(work, "events"), "a") as f:
        f.write(f"user {time.time()}\n")
    program = os.path.join(root, "bin", "halvane") if start == "launcher" else \
        os.path.join(root, "Halvane", "bin", "HLVPrototype")
    env = environment(FAULTS, work)
    if stopped:
        env["HLV_TEST_APP_STOP_AT_ENTRY"] = "1"
    try:
        launcher = subprocess.Popen([program], env=env, stderr=subprocess.DEVNULL, start_new_session=True)
    except OSError:
        return None  # nothing there to start: no app runs
    processes.append(launcher)
    if stopped:
        while state_of(launcher.pid) not in ("T", "t", None, "Z"):
            time.sleep(STRADDLE_LOOK_S)
    return launcher


def identity(path):
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def straddling_start(point, root, bundle, work, processes, user):
    """The user's start of the bundle's program straddles the installer's swap (`user`, made and
    stopped before the installer began, is continued once the swap is seen) or its undo (made and
    stopped once the swap is seen, continued once the old bundle is back in place). Returns it."""
    original = identity(bundle)
    swapped = False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        now = identity(bundle)
        if not swapped and now is not None and now != original:
            swapped = True
            if point.straddle == "swap":
                break
            user = begin_users_start(root, work, processes, "bundle", stopped=True)
        elif swapped and now == original:
            break
        time.sleep(STRADDLE_LOOK_S)
    if user is not None and user.poll() is None:
        os.kill(user.pid, signal.SIGCONT)
    return user


def users_start(root, work, processes, start):
    launcher = begin_users_start(root, work, processes, start)
    ended = launcher is None or await_launcher(launcher, work, 90)
    time.sleep(QUIET_S)
    return ended


def install_at_work(root):
    """Whether every start sees an install at work: the journal is there and locked."""
    try:
        fd = os.open(os.path.join(root, ".Halvane.update-journal"), os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def withdraw_install(root, work, app):
    """As the app quits (the user's Quit) while its installer has not yet said that it holds the
    install: it withdraws it (says so on the channel, then removes the journal and the staged
    update) and ends. Nothing is withdrawn once the installer's word (or its end) is there to read:
    then the app goes on as it does after the hand-over. Whether it withdrew."""
    readable, _, _ = select.select([app.taken], [], [], 0)
    if readable:
        return False
    try:
        os.write(app.taken, b"W")
    except OSError:
        pass
    give_back_install(root, app.journal)
    app.journal = None
    os.close(app.taken)
    app.taken = None
    shutil.rmtree(os.path.join(root, ".Halvane.update-Ab12Cd"), ignore_errors=True)
    with open(os.path.join(work, "events"), "a") as f:
        f.write(f"withdrawn {time.time()}\n")
    os.killpg(app.pid, signal.SIGKILL)
    app.wait()
    return True


def byte_waiting(channel):
    """Whether the installer's word (or its end) is there to read on the app's channel."""
    readable, _, _ = select.select([channel], [], [], 0)
    return bool(readable)


def in_call(traced, number):
    """Whether strace's child (the installer) is in the call numbered `number` now."""
    try:
        with open(f"/proc/{traced.pid}/task/{traced.pid}/children") as f:
            children = f.read().split()
        for child in children:
            with open(f"/proc/{child}/syscall") as f:
                if f.read().split()[:1] == [str(number)]:
                    return True
    except OSError:
        pass
    return False


def await_quit_moment(point, app, traced):
    """Until the moment of the point's quit (QUIT_MOMENTS): at once; once the installer is held at
    its byte, after its adopt; once its byte is there. An installer that ended, or said its word,
    before that moment leaves the quit to come then."""
    if point.quits == "before-first-step":
        return
    held = CALL_NUMBERS.get(os.uname().machine, {}).get(point.hold[0]) if point.hold else None
    deadline = time.monotonic() + QUIT_MOMENT_LIMIT_S
    while time.monotonic() < deadline and traced.poll() is None and \
            (app.taken is None or not byte_waiting(app.taken)):
        if held is not None and in_call(traced, held):
            return
        time.sleep(STRADDLE_LOOK_S)


def start_while_at_work(point, root, work, processes, app, began, traced):
    """The app quits for its install (the installer's), and the user starts the app meanwhile, at
    the point's moment; returns the user's start once it ended or became the app (None: it never
    did). As the app, it quits only once the installer says it holds the install; should the
    installer end first, it gives the install back and runs on."""
    launcher = None
    start_at = began + point.during
    quit_at = None
    if app and point.quits:
        await_quit_moment(point, app, traced)
        if app.engine is not None:
            # The user's quit: the app's own hand-over says what became of the install.
            app.engine.stdin.write("quit\n")
            app.engine.stdin.flush()
            said = app.engine.stdout.read().split()
            if said[-1:] == ["withdrawn"]:
                with open(os.path.join(work, "events"), "a") as f:
                    f.write(f"withdrawn {time.time()}\n")
                os.killpg(app.pid, signal.SIGKILL)
                app.wait()
                app = None
            elif said[-1:] == ["taken"]:
                write(os.path.join(work, "quitting"), f"{app.pid}\n")
                quit_at = time.monotonic() + APP_QUITS_S
            else:
                app = None  # the installer ended before it held the install: the app stays
        elif withdraw_install(root, work, app):
            app = None  # the user quit it
    while app and quit_at is None and app.taken is not None:
        heard = None
        try:
            heard = os.read(app.taken, 1)
        except BlockingIOError:
            pass
        if heard:
            # It quits for its install from here on.
            write(os.path.join(work, "quitting"), f"{app.pid}\n")
            quit_at = time.monotonic() + APP_QUITS_S
        elif heard is not None:
            give_back_install(root, app.journal)
            app.journal = None
        if heard is not None:
            os.close(app.taken)
            app.taken = None
            if app.journal is not None:
                os.close(app.journal)
                app.journal = None
            break
        if launcher is None and time.monotonic() >= start_at:
            launcher = begin_users_start(root, work, processes, point.start)
        time.sleep(INSTALL_VISIBLE_POLL_S)
    if app and quit_at is None:
        app = None  # it stays, with its install given back
    steps = ([] if launcher is not None else [(start_at, "start")]) + ([(quit_at, "quit")] if app else [])
    for at, step in sorted(steps):
        time.sleep(max(0.0, at - time.monotonic()))
        if step == "quit":
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
        else:
            launcher = begin_users_start(root, work, processes, point.start)
    return launcher


class Beside:
    """Looks at the started apps until stopped, for two that ran at once: each counts once it still
    runs BESIDE_S after it was first seen."""

    def __init__(self, work):
        self.work, self.seen, self.two, self.done = work, {}, None, threading.Event()
        self.thread = threading.Thread(target=self.look, daemon=True)
        self.thread.start()

    def look(self):
        while not self.done.wait(LOOK_S):
            now = time.monotonic()
            apps = running_apps(self.work)
            for pid, build in apps:
                self.seen.setdefault(pid, now)
            settled = sorted(build for pid, build in apps if now - self.seen[pid] >= BESIDE_S)
            if len(settled) > 1 and self.two is None:
                self.two = settled

    def stop(self):
        self.done.set()
        if self.thread.is_alive():
            self.thread.join()
        return self.two


def notices_of(work):
    """The notices shown, in order, as (time, kind); kind None for one that is none of NOTICES."""
    shown = []
    try:
        with open(os.path.join(work, "notices")) as f:
            for line in f:
                at, _, text = line.partition(" ")
                if not at[:1].isdigit():
                    continue  # a later line of a notice's text
                kind = next((k for k, summary in NOTICES.items() if summary in text), None)
                shown.append((float(at), kind))
    except OSError:
        pass
    return shown


def wrong_notice(point, notices, apps, quit_seen):
    """What is wrong with the notices, given what happened; None when each is true."""
    kinds = [kind for _, kind in notices]
    if None in kinds:
        return "a notice of another kind"
    verdicts = [(at, kind) for at, kind in notices if kind not in ("wait", "wait-previous")]
    builds = [b for _, b in apps]
    if len(verdicts) > 1:
        return "more than one verdict"
    if "restoring" in kinds and builds != ["100"]:
        return "\"being restored\", and the previous version does not run"
    if "closed" in kinds and point.release != "quits":
        return "\"closed as it started\" of a release that does not quit by itself"
    if "quit" in kinds and not (point.release == "asked" and quit_seen):
        return "\"quit while it was starting\" with no quit"
    if "not-responding" in kinds and point.release != "hangs":
        return "\"not responding\" of a release that answers"
    if kinds.count("wait") + kinds.count("wait-previous") > 2:
        return "more than one long wait's notice a start"
    waits = [at for at, kind in notices if kind in ("wait", "wait-previous")]
    if waits and not apps and not any(at >= waits[0] for at, _ in verdicts):
        return "a long wait's notice, and nothing opened nor was said after it"
    if not apps and not verdicts and not (point.release == "asked" and quit_seen):
        return "nothing runs, and no notice says why"
    return None


def run_point(point, trace=None):
    """Runs one point; returns (passed, what ran) or, with `trace`, lists the program's calls."""
    work = tempfile.mkdtemp(prefix="hlv-sweep-")
    processes = []
    app = beside = None
    try:
        root, bundle, staged = set_up(point.tools, work, point.release)
        if point.program == "launcher":
            kill_installer_after_swap(point.tools, bundle, staged)
        strace = [point.tools["strace"], "-qq"]
        # The installer held after its adopt, for the quit then (strace injects one thing per call).
        hold = [f"inject={point.hold[0]}:delay_{point.hold[2]}={QUIT_HOLD_US}:when={point.hold[1]}"] \
            if point.hold and point.hold[0] != point.call else []
        if trace:
            strace += ["-o", trace, "-e", "trace=" + CALLS + ",execve"]
        elif point.call:
            # Injection needs the call traced.
            strace += ["-o", "/dev/null", "-e", "trace=" + point.call + (f",{point.hold[0]}" if hold else ""),
                       "-e", f"inject={point.call}:signal=SIGKILL:when={point.index}"]
        elif hold:
            strace += ["-o", "/dev/null", "-e", "trace=" + point.hold[0]]
        else:
            strace += ["-o", "/dev/null", "-e", "trace=none"]
        for inject in hold:
            strace += ["-e", inject]
        # The app that asked for the install quits once the installer runs, when a start is made
        # while it works; otherwise it has quit already.
        if point.during is not None and point.program == "installer":
            # The old version's app, started from its bundle: it holds the display's instance until
            # it has quit, as the app does.
            app = subprocess.Popen([os.path.join(bundle, "bin", "HLVPrototype")], env=environment(FAULTS),
                                   stderr=subprocess.DEVNULL, start_new_session=True)
            processes.append(app)
            deadline = time.monotonic() + 10
            while not any(pid == app.pid for pid, _ in running_apps(work)) and time.monotonic() < deadline:
                time.sleep(0.02)
            app.taken = app.journal = app.engine = None
        if app is not None and point.engine:
            # The app's own hand-over takes the install and starts the installer (under strace).
            wrapper = os.path.join(work, "installer-under-strace")
            write(wrapper, "#!/bin/sh\necho $$ > installer-pid\nexec " +
                  " ".join(shlex.quote(part) for part in strace + [point.tools["installer"]]) + " \"$@\"\n", 0o755)
        elif app is not None:
            # It takes the install, then starts the installer with it and a channel.
            app.journal = take_install(bundle, staged)
            # As the app's: the installer says on it that it holds the install, and hears a withdrawal.
            ends = socket.socketpair()
            app.taken, taken_end = ends[0].detach(), ends[1].detach()
            os.set_blocking(app.taken, False)
        handed = [] if app is None or app.taken is None else [f"--taken-fd={taken_end}"] + \
            ([f"--journal-fd={app.journal}"] if app.journal is not None else [])
        # A start straddling the swap is made before the installer begins.
        straddler = begin_users_start(root, work, processes, "bundle", stopped=True) \
            if point.straddle == "swap" else None
        beside = Beside(work)
        began = time.monotonic()
        if app is not None and point.engine:
            app.engine = subprocess.Popen([point.tools["handover"], wrapper, str(app.pid), bundle, staged,
                                           "bin/HLVPrototype"], cwd=work, env=environment(FAULTS, work),
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                          text=True, start_new_session=True)
            processes.append(app.engine)
            if app.engine.stdout.readline().strip() != "started":
                return False, "the app's hand-over did not start the installer"
            # Its installer began: it writes its process down first thing.
            deadline = time.monotonic() + 10
            while not (read_text(os.path.join(work, "installer-pid")) or "").endswith("\n"):
                if time.monotonic() > deadline:
                    return False, "the installer the app's hand-over started did not begin"
                time.sleep(LOOK_S)
            traced = Detached(int(read_text(os.path.join(work, "installer-pid"))))
        else:
            traced = subprocess.Popen(strace + command(point.tools, point.program, bundle, staged,
                                                       str(app.pid) if app else None, handed),
                                      env=environment(FAULTS, work), stderr=subprocess.DEVNULL,
                                      start_new_session=True, pass_fds=[] if app is None else
                                      [taken_end] + ([app.journal] if app.journal is not None else []))
        if app is not None and app.taken is not None:
            os.close(taken_end)
        processes.append(traced)
        during = start_while_at_work(point, root, work, processes, app, began, traced) \
            if point.during is not None else None
        if point.straddle:
            during = straddling_start(point, root, bundle, work, processes, straddler)
        await_launcher(traced, work, 90, traced=True)
        if trace:
            return None
        killed = traced.poll() is not None and traced.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL)
        point.killed = killed
        if point.during is not None or point.straddle:
            ended = during is None or await_launcher(during, work, 90)
            time.sleep(QUIET_S)
        else:
            ended = users_start(root, work, processes, point.start)
        apps = running_apps(work)
        two = beside.stop()
        if not ended:
            return False, ("killed" if killed else "not killed") + ", then the user's start never ended"
        if two:
            return False, f"{'killed' if killed else 'not killed'}, two apps ran at once: {two}"
        program = os.path.join(bundle, "bin", "HLVPrototype")
        journal = os.path.join(root, ".Halvane.update-journal")
        quit_seen, started_after, tie = started_after_a_quit(work)
        notices = notices_of(work)
        wrong = wrong_notice(point, notices, apps, quit_seen)
        if wrong:
            return False, (f"{'killed' if killed else 'not killed'}, then running {[b for _, b in apps]}, {wrong}, "
                           f"notices {[kind for _, kind in notices]}")
        reason = os.path.join(root, ".Halvane.update-failed")
        if any(event[0] == "withdrawn" for event in events_of(work)):
            # The installer did nothing: the user's start runs the old version, and no reason is left.
            ok = len(apps) == 1 and apps[0][1] == "100" and bundle_whole(bundle) and not os.path.exists(reason)
            try:
                ok = ok and os.path.samefile(f"/proc/{apps[0][0]}/exe", program)
            except OSError:
                ok = False
            return ok, (f"withdrawn, {'killed' if killed else 'not killed'}, then running {[b for _, b in apps]}, "
                        f"reason {'left' if os.path.exists(reason) else 'none'}, "
                        f"journal {'left' if os.path.exists(journal) else 'gone'}")
        if point.release == "asked":
            if quit_seen and tie:
                # A quit as the start was made (before the launcher's first look, or after it): the
                # quit may stand, or the start may run the app once more; never two apps.
                ok = len(apps) <= 1 and bundle_whole(bundle)
                try:
                    ok = ok and all(os.path.samefile(f"/proc/{pid}/exe", program) for pid, _ in apps)
                except OSError:
                    ok = False
            elif quit_seen:
                # The user's quit stands: nothing runs and nothing started after it.
                ok = not apps and not started_after and bundle_whole(bundle)
            else:
                ok = len(apps) == 1 and bundle_whole(bundle)
                try:
                    ok = ok and os.path.samefile(f"/proc/{apps[0][0]}/exe", program)
                except OSError:
                    ok = False
            return ok, (f"{'killed' if killed else 'not killed'}, then running {[b for _, b in apps]}, "
                        f"{'quit' if quit_seen else 'no quit'}{' with the start' if tie else ''}"
                        f"{', a start after it' if started_after else ''}, "
                        f"journal {'left' if os.path.exists(journal) else 'gone'}")
        ok = len(apps) == 1 and bundle_whole(bundle)
        if ok:
            try:
                ok = os.path.samefile(f"/proc/{apps[0][0]}/exe", program)
            except OSError:
                ok = False
        if ok and point.release != "good":
            ok = apps[0][1] == "100"
        # It closed as it started, and said so: the next start tries it again.
        if not apps and point.release == "quits" and any(kind == "closed" for _, kind in notices):
            ok = bundle_whole(bundle) and os.path.exists(journal)
        return ok, (f"{'killed' if killed else 'not killed'}, then running {[b for _, b in apps]}, "
                    f"journal {'left' if os.path.exists(journal) else 'gone'}, "
                    f"notices {[kind for _, kind in notices]}")
    finally:
        if beside:
            beside.stop()
        if app is not None:
            for fd in (getattr(app, "taken", None), getattr(app, "journal", None)):
                if fd is not None:
                    os.close(fd)
        end_everything(work, processes)
        shutil.rmtree(work, ignore_errors=True)


def calls_of(tools, release, program, handed_over=False):
    """The program's calls in one run without a kill, as (name, how many of that name so far);
    `handed_over`: the installer's, started by the app that hands it its install and quits."""
    with tempfile.TemporaryDirectory() as scratch:
        trace = os.path.join(scratch, "trace")
        run_point(Point(tools, release, program, during=QUIT_IN_HANDOVER_START_S if handed_over else None),
                  trace=trace)
        points, seen, execs = [], {}, 0
        with open(trace) as f:
            for line in f:
                match = re.match(r"(\w+)\(", line)
                if not match:
                    continue
                name = match.group(1)
                if name == "execve":
                    execs += 1
                    if execs > 1:
                        break  # the launcher became the app: its calls are the app's
                    continue
                seen[name] = seen.get(name, 0) + 1
                points.append((name, seen[name]))
        return points


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--release", choices=RELEASES, action="append")
    parser.add_argument("--program", choices=("installer", "launcher"), action="append")
    parser.add_argument("--start", choices=STARTS, action="append", help="how the user starts the app")
    parser.add_argument("--programs-from", help="another build's installer and launcher (to compare)")
    parser.add_argument("--verbose", action="store_true", help="say what each point ended in")
    parser.add_argument("--no-during", action="store_true",
                        help="leave out the user's starts made while the installer or launcher works")
    parser.add_argument("--straddling-only", action="store_true",
                        help="only the user's starts that straddle the installer's swap or its undo")
    parser.add_argument("--quit-in-handover-only", action="store_true",
                        help="only the points where the user quits the app during the installer's hand-over")
    arguments = parser.parse_args()
    programs = arguments.programs_from or arguments.build
    tools = {
        "installer": find(programs, "hlv-update-installer"),
        "launcher": find(os.path.join(programs, "bundle", "bin"), "halvane"),
        "stub": find(arguments.build, "hlv-installer-test-app"),
        "handover": find(arguments.build, "hlv-handover-test-app"),
        "strace": shutil.which("strace") or sys.exit("strace is missing (Debian package strace)"),
    }
    points = []
    for release in [] if arguments.straddling_only else arguments.release or RELEASES:
        for program in arguments.program or ("installer", "launcher"):
            calls = calls_of(tools, release, program)
            print(f"{release}/{program}: {len(calls)} calls", flush=True)
            handed = None
            for start in arguments.start or STARTS:
                if start == "bundle" and release == "linker":
                    continue
                spread = calls[::max(1, len(calls) // DURING_POINTS)]
                if not arguments.quit_in_handover_only:
                    points += [Point(tools, release, program, name, index, start) for name, index in calls]
                    points.append(Point(tools, release, program, start=start))
                    if arguments.no_during:
                        continue
                    for during in DURING_S:
                        points += [Point(tools, release, program, name, index, start, during)
                                   for name, index in spread]
                        points.append(Point(tools, release, program, start=start, during=during))
                if program == "installer":
                    # Killed where the installer works with the install handed over: at each of its
                    # calls up to its byte and its first looks after it, with the quit after its adopt
                    # (it is killed before the quit, or as it hears the withdrawal), and at a share of
                    # its later calls with the quit as its byte comes (the install goes on).
                    during = QUIT_IN_HANDOVER_START_S
                    handed = handed or calls_of(tools, release, program, handed_over=True)
                    heard = handed.index(("sendto", 1)) + 1 + HEARD_AFTER_BYTE if ("sendto", 1) in handed \
                        else len(handed)
                    later = handed[heard:]
                    points += [Point(tools, release, program, name, index, start, during,
                                     "after-adopt" if (name, index) != ("sendto", 1) else "as-the-byte-comes")
                               for name, index in handed[:heard]]
                    points += [Point(tools, release, program, name, index, start, during, "as-the-byte-comes")
                               for name, index in later[::max(1, len(later) // DURING_POINTS)]]
                    points += [Point(tools, release, program, start=start, during=during, quits=moment)
                               for moment in QUIT_MOMENTS]
                    # The app's real withdrawal, once the installer has adopted the install.
                    points.append(Point(tools, release, program, start=start, during=during, quits="after-adopt",
                                        engine=True))
    if "bundle" in (arguments.start or STARTS) and "installer" in (arguments.program or ("installer", "launcher")) \
            and not arguments.quit_in_handover_only:
        for release in arguments.release or RELEASES:
            if release in STRADDLE_SWAP:
                points.append(Point(tools, release, "installer", start="bundle", straddle="swap"))
            if release in STRADDLE_UNDO:
                points.append(Point(tools, release, "installer", start="bundle", straddle="undo"))
    began = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        for point, (ok, what) in zip(points, pool.map(run_point, points)):
            if not ok:
                failed.append(point)
            if not ok or arguments.verbose:
                print(f"{'FAIL' if not ok else 'ok'} {point.name()}: {what}", flush=True)
    quits = [point for point in points if point.quits and point.call]
    if quits:
        print(f"{sum(point.killed for point in quits)} of {len(quits)} quit-in-handover points with a kill point "
              "reached it")
    print(f"{len(points)} points run, {len(failed)} failing, in {round(time.monotonic() - began)} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
