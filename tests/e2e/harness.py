"""What the end-to-end tests share: a private home for the program, its fake system opener, the
stop of a process the test started, and the end of everything it started before its folder goes."""

import ctypes
import os
import signal
import subprocess
import time

# Where the fake system opener writes each target it was given, one per line.
OPENED = "opened.txt"


def own_folders(root):
    """An environment whose home, XDG folders and runtime folder are new folders under `root`,
    and in which GTK loads no accessibility bridge."""
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"),
                      ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700)
        env[name] = path
    env["NO_AT_BRIDGE"] = "1"
    return env


def private_environment(root):
    """The program's environment with every folder it uses under `root`: a home with a
    Downloads folder the desktop names, the XDG folders, and a first launcher of the system
    opener that only records its argument in root/opened.txt."""
    env = own_folders(root)
    os.makedirs(os.path.join(env["HOME"], "Downloads"))
    with open(os.path.join(env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    fake_bin = os.path.join(root, "bin")
    os.makedirs(fake_bin)
    opener = os.path.join(fake_bin, "xdg-open")
    with open(opener, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{os.path.join(root, OPENED)}"\n')
    os.chmod(opener, 0o755)
    env["PATH"] = fake_bin + os.pathsep + env.get("PATH", "")
    return env


def opened(root):
    """The targets the fake system opener was given, in order."""
    path = os.path.join(root, OPENED)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().split()


def stop(process):
    """Ends a process the test started, politely first."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()


PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans():
    """Makes this process inherit the orphans of everything it starts (the web processes of a
    program that ended, a daemon that detached), so that end_descendants finds them all."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")


def _descendants():
    """The live processes below this one (zombies are only reaped)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # "<pid> (<name>) <state> <ppid> ...": the name may hold spaces and parentheses.
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if state != "Z":
            children.setdefault(int(parent), []).append(int(name))
    found, queue = [], [os.getpid()]
    while queue:
        below = children.get(queue.pop(), [])
        found += below
        queue += below
    return found


def _reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_descendants(seconds=10):
    """Ends every process below this one, politely first (an X server or a web process tidies
    up), by force after `seconds`, and waits until none is left: nothing the test started still
    writes in its folder when it goes. Call adopt_orphans first, or orphans escape."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        told = set()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            _reap()
            left = _descendants()
            if not left:
                return
            for pid in set(left) - told:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
                told.add(pid)
            time.sleep(0.05)
    raise RuntimeError(f"processes {_descendants()} did not end")
