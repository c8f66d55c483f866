#!/usr/bin/env python3
"""The real program's first road: start page, workspace, and back with the error panel.

Usage: workspace_watchdog.py <program> <workspace host>. Run inside in_namespace.sh, an X display
and a D-Bus session (extra.cmake starts all three). Nothing listens for the workspace host, so the
load stalls and the watchdog must bring the window back after its 15 seconds.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import adopt_orphans, end_descendants, private_environment, stop

TITLE = "Brelvanta Gym"
LOAD_FAILED = ("Brelvanta could not be loaded. Check your connection and try again, or contact "
               "Brelvanta.")
WATCHDOG = 15.0


def main():
    program, host = sys.argv[1], sys.argv[2]
    adopt_orphans()
    root = tempfile.mkdtemp(prefix="bv-e2e-")
    env = private_environment(root)
    log = os.path.join(root, "calls.jsonl")
    process = subprocess.Popen([program, "--test-bridge-log=" + log], env=env, cwd=root)

    def lines():
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_for(predicate, what, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            found = [(i, line) for i, line in enumerate(lines()) if predicate(i, line)]
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}; log: {lines()}")

    def opens(i, line):
        return line.get("name") == "desktop_open_workspace"

    try:
        workspace = "https://" + host + "/"
        # The start page opens the workspace as soon as it loads.
        first_index, first = wait_for(opens, "the start page's open", 60)
        opened_at = time.time()
        assert first["url"].startswith("brelvanta://localhost/"), first
        assert first.get("value") == "null", first
        # The window is shown before it leaves for the workspace.
        visible = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                  TITLE], capture_output=True, text=True, timeout=20)
        assert visible.stdout.split(), "the window was not shown"

        # Back on the start page after the watchdog: its own call now reports the failure.
        def reported(i, line):
            return i > first_index and opens(i, line)
        _, second = wait_for(reported, "the start page's second open", 60)
        elapsed = time.time() - opened_at
        assert second["url"].startswith("brelvanta://localhost/"), second
        assert second.get("error") == LOAD_FAILED, second
        assert elapsed >= WATCHDOG - 1.0, f"back after {elapsed:.1f} s, before the watchdog"
        # The start page asked for itself again in between: the window really went back.
        served = [i for i, line in enumerate(lines()) if line.get("asset") in ("/index.html", "/")]
        assert len(served) >= 2, lines()
        # The start page stays: the abandoned workspace load's late failure (a cancellation)
        # never puts an error page over it.
        time.sleep(3.0)
        committed = [line["committed"] for line in lines() if "committed" in line]
        assert committed and committed[-1].startswith("brelvanta://localhost/"), committed
        # Nothing of the workspace ever called: no page of it loaded.
        assert not any(line.get("url", "").startswith(workspace) for line in lines()), lines()
        print(f"passed: workspace_watchdog (back after {elapsed:.1f} s)")
    finally:
        stop(process)
        # The program's web processes may outlive it: they end before the folder goes.
        end_descendants()
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
