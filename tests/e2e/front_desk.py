#!/usr/bin/env python3
"""A day at the front desk: the real program against a fake workspace whose page calls the
commands through the bridge, a fake terminal, and libfprint's virtual fingerprint sensor with
storage, which the program drives as it would a real reader and to which the page presents
fingers through the fake workspace.

Usage: front_desk.py <program> <peers> <workspace host> <screenshot.png> <app identifier>. Run
inside in_namespace.sh (the workspace host mapped to 127.0.0.1, the machine's temporary and
shared-memory folders private), an X display and a D-Bus session, in
namespaces of its own (extra.cmake starts them all), as root: the fake workspace listens on
127.0.0.1:443 and its certificate authority is bound over the system bundle inside the mount
namespace, so the unchanged program trusts it. An unlocked keyring of its own holds the program's
secrets. The page records each step with the fake workspace, which also refuses and reports
anything a correct program would never send; this test reads those results and takes a
screenshot.

The road runs in a zone whose offset from UTC is not whole hours (CTest sets TZ), as a clerk's
desktop may be set, so a time the program writes in local time shows. The program's standard
output and error go to files, which the fake workspace looks through with every file in this
test's folder and in the private temporary and shared-memory folders (but its own records, and
while the program runs the web view's cookie database) at the end of each step: a secret it knows
(members' references, the terminal's password, tokens, session cookies), as written or encoded in
base64 or hex, found there fails that step, and the test looks once more, through the cookie
database too, after the program has ended. Whatever this test prints of the program's output or
answers shows each secret by its name, never its value.
"""

import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness import adopt_orphans, end_descendants, opened, private_environment, stop

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# libfprint's virtual sensor with storage, and only it: no reader of the machine joins in.
SENSOR_DRIVER = "virtual_device_storage"
# The sensor as the program lists it (libfprint gives a device name only: it is the manufacturer
# and the model, the driver id the description), and the driver version the scenario gives the
# detected device; the page expects exactly this of the program.
SENSOR_NAME = "Virtual device with storage and identification for debugging"
SENSOR = {"manufacturer": SENSOR_NAME, "model": SENSOR_NAME, "description": SENSOR_DRIVER,
          "driverVersion": "1.2.0.0"}
PAGE_LIMIT = 200


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait(predicate, what, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class BridgeLog:
    """Follows the program's bridge log as it grows, noting for each line the moments between
    which it was written: after the last look that did not find it, at or before the look that
    did."""

    def __init__(self, path):
        self.path = path
        self.lines = []  # (entry, written after, written at or before), times in seconds
        self._stop = threading.Event()
        # The program starts after this; so does everything it logs.
        self._begun = time.time()
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def _follow(self):
        offset = 0
        partial = ""
        # A line a look did not find was written after that look began; one it found, before the
        # look ended.
        not_found_since = self._begun
        while not self._stop.is_set():
            began = time.time()
            if os.path.exists(self.path):
                with open(self.path) as f:
                    f.seek(offset)
                    partial += f.read()
                    offset = f.tell()
            ended = time.time()
            *complete, partial = partial.split("\n")
            self.lines += [(json.loads(line), not_found_since, ended) for line in complete]
            not_found_since = began
            time.sleep(0.005)

    def stop(self):
        """Stops following; the lines read so far stay."""
        self._stop.set()
        self._thread.join()

    def load_start_window(self):
        """The moments, in whole milliseconds, between which the workspace load began: after the
        start page was committed and at or before the start page's desktop_open_workspace
        answered (the program notes the start, then navigates, then answers)."""
        committed = None
        for entry, after, before in self.lines:
            if "committed" in entry:
                committed = after
            elif entry.get("name") == "desktop_open_workspace" and "value" in entry:
                check(committed is not None, "no page was committed before the workspace opened")
                return int(committed * 1000), math.ceil(before * 1000)
        raise AssertionError("the start page never opened the workspace")


def check_zone():
    """The road runs where local time is a part of an hour away from UTC. Without the zone's data
    the C library falls back to UTC without a word, and a time written in local time would pass."""
    offset = time.localtime().tm_gmtoff
    check(offset % 3600 != 0,
          f"the road runs in the zone TZ={os.environ.get('TZ')!r}, {offset} s from UTC, not one "
          "whose offset is a part of an hour (is the zone's data, tzdata, installed?)")


class Secrets:
    """The secrets the peers have seen so far, by name, to blank what this test prints: the peers
    blank them as they look for them, encoded too."""

    def __init__(self, peers, peer_folder):
        self.command = [peers, "--blank", peer_folder]

    def blank(self, text):
        """The text blanked; where that fails, none of it (this also runs while the test tidies
        up, which must go on)."""
        data = text.encode() if isinstance(text, str) else text
        done = subprocess.run(self.command, input=data, capture_output=True)
        if done.returncode != 0:
            return f"(not shown: the secrets could not be blanked: {done.stderr.decode().strip()})"
        return done.stdout.decode(errors="replace")


def print_output(name, path, secrets):
    """The program's output as it wrote it, every secret blanked."""
    if os.path.exists(path) and os.path.getsize(path) > 0:
        with open(path, "rb") as f:
            text = f.read()
        print(f"--- {name} ---\n{secrets.blank(text).rstrip()}\n--- end of {name} ---")


def main():
    program, peers, workspace_host, screenshot, app_identifier = sys.argv[1:6]
    # Only a screenshot of a page that shows no secret is kept, and none of an earlier run stays.
    if os.path.exists(screenshot):
        os.remove(screenshot)
    check_zone()
    # The machine's temporary and shared-memory folders, private to the road's namespaces, are
    # looked through too, and go with them.
    private = os.environ.get("BV_E2E_PRIVATE_FOLDERS", "").split()
    check("/tmp" in private, "the road runs with the machine's temporary folders private to it "
          f"(in_namespace.sh), not {private}")
    adopt_orphans()
    root = tempfile.mkdtemp(prefix="bv-e2e-desk-")
    env = private_environment(root)
    # The program's temporary files are among those looked through too.
    env["TMPDIR"] = os.path.join(root, "tmp")
    os.mkdir(env["TMPDIR"], 0o700)
    peer_folder = os.path.join(root, "peers")
    os.makedirs(peer_folder)
    secrets = Secrets(peers, peer_folder)
    calls = os.path.join(root, "calls.jsonl")
    outputs = [("the program's standard output", os.path.join(root, "program.out")),
               ("the program's standard error", os.path.join(root, "program.err"))]
    processes = []
    bound = False
    bridge_log = None
    try:
        # What the peers look through for secrets: everything in this test's folder and the
        # private folders, but their own records and the test variant's log of the page calls
        # (their arguments hold the terminal's password), and while the program runs the web
        # view's cookie database, where the session's cookie may lie until it is forgotten.
        cookies = os.path.join(env["XDG_DATA_HOME"], app_identifier, "WebView2", "cookies.sqlite")
        with open(os.path.join(peer_folder, "watch.json"), "w") as f:
            json.dump({"outputs": [{"name": name, "path": path} for name, path in outputs],
                       "folders": [root] + private, "skipped": [peer_folder, calls],
                       "skippedWhileRunning": [cookies]}, f)
        # The program opens the sensor's socket; the peers feed it the page's fingers.
        sensor = os.path.join(root, "sensor")
        env["FP_VIRTUAL_DEVICE_STORAGE"] = sensor
        env["FP_DRIVERS_WHITELIST"] = SENSOR_DRIVER
        with open(os.path.join(peer_folder, "sensor.json"), "w") as f:
            json.dump(SENSOR, f)
        peer_lines = []
        peer = subprocess.Popen([peers, peer_folder], stdout=subprocess.PIPE, text=True,
                                cwd=root, env=dict(os.environ, FP_VIRTUAL_DEVICE_STORAGE=sensor))
        processes.append(peer)

        def read_peer():
            for line in peer.stdout:
                peer_lines.append(line.rstrip("\n"))

        threading.Thread(target=read_peer, daemon=True).start()
        ready = os.path.join(peer_folder, "ready.json")
        wait(lambda: os.path.exists(ready) or peer.poll() is not None, "the peers", 30)
        check(peer.poll() is None, f"the peers ended: {peer_lines}")
        with open(ready) as f:
            terminal_port = json.load(f)["terminal_port"]

        subprocess.run(["mount", "--bind", os.path.join(peer_folder, "workspace-ca.pem"),
                        SYSTEM_BUNDLE], check=True)
        bound = True
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                       input="pw", text=True, env=env, check=True, capture_output=True)

        scenario = os.path.join(root, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({
                "terminalLoopbackPort": terminal_port,
                "inventoryDevices": [{"manufacturer": "Brelvanta Test",
                                      "provider": "Brelvanta Test",
                                      "version": SENSOR["driverVersion"]}],
                "biometricServiceRunning": True,
            }, f)
        bridge_log = BridgeLog(calls)
        # The program and everything it starts (its web processes, its reader host) write there.
        with open(outputs[0][1], "wb") as out, open(outputs[1][1], "wb") as err:
            desk = subprocess.Popen([program, "--test-scenario=" + scenario,
                                     "--test-bridge-log=" + calls], env=env, cwd=root,
                                    stdout=out, stderr=err)
        processes.append(desk)

        finished = "front desk: page finished"
        try:
            wait(lambda: finished in peer_lines or desk.poll() is not None or
                 peer.poll() is not None, "the page", PAGE_LIMIT)
        finally:
            if os.path.exists(calls):
                shown = []
                with open(calls) as f:
                    for line in f:
                        call = json.loads(line)
                        if "name" in call:
                            answer = ("error: " + call["error"]) if "error" in call else "ok"
                            shown.append(f"call {call['name']}: {answer}\n")
                print(secrets.blank("".join(shown)), end="")
        check(desk.poll() is None, f"the program ended with {desk.returncode}")
        check(finished in peer_lines, f"the peers ended: {peer_lines}")
        bridge_log.stop()

        with open(os.path.join(peer_folder, "results.json")) as f:
            results = json.load(f)
        # The workspace looked through the page's text, as the window shows it, for secrets.
        if results["screenshotSafe"]:
            subprocess.run(["import", "-window", "root", screenshot], check=True, timeout=30)
            check(os.path.getsize(screenshot) > 0, "an empty screenshot")
        else:
            print("no screenshot: the page shows a secret, or did not give its text")
        for step in results["steps"]:
            print(f"step {step['name']}: {'ok' if step['ok'] else 'FAILED'} {step['detail']}")
        check(results["failures"] == [], f"the fakes refused or found: {results['failures']}")
        check(results["passed"], "the page's road failed")
        # The load's start time the start-up script got lies between the moments this test saw
        # around the start of the load (a few hundred milliseconds apart at most).
        began_after, began_by = bridge_log.load_start_window()
        started = results["startup"].get("startedAt") if results["startup"] else None
        check(isinstance(started, int) and began_after <= started <= began_by,
              f"the start-up script got the load's start time {started}, not one from "
              f"{began_after} to {began_by}")
        print(f"the load began {started - began_after} ms after the start page was committed "
              f"and {began_by - started} ms before it was seen opening the workspace")
        handed = opened(root)
        check(handed == [results["externalUrl"]], f"the system opener was given {handed}")

        protected = os.path.join(env["XDG_CONFIG_HOME"], "Brelvanta", "GymProtected-v1")
        names = sorted(os.listdir(protected))
        check(names, "nothing was saved in the protected folder")
        odd = [n for n in names if not re.fullmatch(r"[0-9a-f]{64}\.enc", n)]
        check(odd == [], f"the protected folder holds other names: {odd}")

        check(results["secrets"], "the peers named no secret to look for")

        # Once the program and all it started have ended, what they wrote last is looked through
        # too (an output left in a buffer, a file written on the way out).
        for process in reversed(processes):
            stop(process)
        end_descendants()
        look = subprocess.run([peers, "--look", peer_folder], capture_output=True, text=True)
        print(look.stdout, end="")
        check(look.returncode != 1, "once the program ended, its output or files held a secret")
        check(look.returncode == 0, f"the last look failed: {look.stderr.strip()}")
        print("passed: front_desk")
    finally:
        if bridge_log:
            bridge_log.stop()
        for process in reversed(processes):
            stop(process)
        # What the program started (web processes writing a shader cache, the keyring) may
        # outlive it: all of it ends before the folder goes.
        end_descendants()
        for name, path in outputs:
            print_output(name, path, secrets)
        if bound:
            subprocess.run(["umount", SYSTEM_BUNDLE], capture_output=True)
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
