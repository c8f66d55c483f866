"""What the end-to-end tests share: a private home for the program, its fake system opener, and
the stop of a process the test started."""

import os
import subprocess

# Where the fake system opener writes each target it was given, one per line.
OPENED = "opened.txt"


def private_environment(root):
    """The program's environment with every folder it uses under `root`: a home with a
    Downloads folder the desktop names, the XDG folders, and a first launcher of the system
    opener that only records its argument in root/opened.txt."""
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700)
        env[name] = path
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
    env["NO_AT_BRIDGE"] = "1"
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
