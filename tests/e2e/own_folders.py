#!/usr/bin/env python3
"""Runs a test's command with a home, XDG folders, a runtime folder and a temporary folder of its
own, made here and removed afterwards. What the test starts around the program (the X server, the
session bus and every service it activates, such as the accessibility bus and the settings
service, GTK and WebKit) keeps its settings, caches and sockets there, never in the user's home or
runtime folder, and whatever the test leaves in its temporary folder goes with it. Everything the
command leaves running is ended before the folders go, so nothing still writes in them.

Usage: own_folders.py <command...>. Exits with the command's status.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from harness import adopt_orphans, end_descendants, own_folders


def main():
    adopt_orphans()
    root = tempfile.mkdtemp(prefix="bv-own-folders-")
    try:
        env = own_folders(root)
        env["TMPDIR"] = os.path.join(root, "tmp")
        os.mkdir(env["TMPDIR"], 0o700)
        status = subprocess.call(sys.argv[1:], env=env)
    finally:
        end_descendants()
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
