#!/usr/bin/env python3
"""The real program (its test variant) under a virtual display.

Usage: shell_test.py <case> <program>. Run inside an X display and a D-Bus session (extra.cmake
starts both). Every run gets its own home, data and runtime folders; pages are served from
loopback HTTP servers started here.
"""

import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import adopt_orphans, end_descendants  # noqa: E402

TITLE = "Brelvanta Gym"
START_FAILURE = (
    "Brelvanta Gym could not start. Check that Microsoft Edge WebView2 is installed and that "
    "your application data folder is writable. If the problem continues, contact"
)


class Run:
    def __init__(self, program):
        self.program = program
        self.root = tempfile.mkdtemp(prefix="bv-shell-")
        self.env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.env[name] = path
        self.env["NO_AT_BRIDGE"] = "1"
        self.log = os.path.join(self.root, "calls.jsonl")
        self.box = os.path.join(self.root, "box.jsonl")
        self.processes = []

    def start(self, *args, stderr=None):
        process = subprocess.Popen(
            [self.program, "--test-bridge-log=" + self.log, "--test-record-box=" + self.box,
             *args], env=self.env, cwd=self.root, stderr=stderr)
        self.processes.append(process)
        return process

    def lines(self, path=None):
        path = path or self.log
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_for(self, predicate, what, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            found = [line for line in self.lines() if predicate(line)]
            if found:
                return found[0]
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what}; log: {self.lines()}")

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        # The web processes outlive the program for a moment and may still write in its folders.
        end_descendants()
        shutil.rmtree(self.root, ignore_errors=True)


def visible_windows():
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                            capture_output=True, text=True)
    return result.stdout.split()


def focused_window():
    result = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True)
    return result.stdout.strip()


class Site:
    """A loopback HTTP server for a folder of pages."""

    def __init__(self, pages):
        self.folder = tempfile.mkdtemp(prefix="bv-site-")
        for name, text in pages.items():
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text)
        folder = self.folder

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        shutil.rmtree(self.folder, ignore_errors=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


# ------------------------------------------------------------------------------------------------

def case_second_launch(program):
    """The start page's open shows the one window; a second launch exits 0 and the first keeps
    its one window."""
    run = Run(program)
    try:
        first = run.start()
        # The window is made hidden; the start page's own call shows it.
        run.wait_for(lambda l: l.get("name") == "desktop_open_workspace", "the start page's call")
        deadline = time.time() + 10
        while not visible_windows() and time.time() < deadline:
            time.sleep(0.2)
        check(len(visible_windows()) == 1, f"after the start page's call: {visible_windows()}")

        window = visible_windows()[0]

        # Hidden (unmapped, as a minimised window is), with the focus elsewhere: the hand-over
        # alone must bring it back, shown and focused.
        subprocess.run(["xdotool", "windowunmap", "--sync", window], check=True, timeout=20)
        check(visible_windows() == [], "the window is still shown after hiding it")
        subprocess.run(["xdotool", "windowfocus", "--sync",
                        subprocess.run(["xdotool", "search", "--maxdepth", "0", "--name", ""],
                                       capture_output=True, text=True).stdout.split()[0]],
                       capture_output=True, timeout=20)
        check(focused_window() != window, "the hidden window kept the focus")

        second = run.start()
        check(second.wait(20) == 0, f"second launch exited with {second.returncode}")
        deadline = time.time() + 10
        while (visible_windows() != [window] or focused_window() != window) and \
                time.time() < deadline:
            time.sleep(0.2)
        check(visible_windows() == [window], f"after hand-over: {visible_windows()}")
        check(focused_window() == window, f"focus after hand-over: {focused_window()}")
        check(first.poll() is None, "the first instance ended")
        check(run.lines(run.box) == [], "a start-up error box was shown")
    finally:
        run.close()


def case_launch_while_ending(program):
    """A program that ends while a command still runs stops serving hand-overs at once and is gone
    within a short time; a launch in that time is never swallowed: it shows a window itself."""
    run = Run(program)
    try:
        first = run.start("--test-busy-task")
        run.wait_for(lambda l: l.get("name") == "desktop_open_workspace", "the start page's call")
        deadline = time.time() + 10
        while not visible_windows() and time.time() < deadline:
            time.sleep(0.2)
        check(len(visible_windows()) == 1, f"after the start page's call: {visible_windows()}")

        # A polite end with the window still open: the same way out as a closed window.
        first.terminate()
        time.sleep(0.5)
        started = time.time()
        second = run.start()
        check(first.wait(10) == 0, f"the ending program exited with {first.returncode}")
        check(time.time() - started < 5, "the ending program took too long to end")
        deadline = time.time() + 20
        while not visible_windows() and time.time() < deadline:
            time.sleep(0.2)
        check(second.poll() is None, f"the launch ended with {second.returncode}, showing nothing")
        check(len(visible_windows()) == 1, f"after the launch: {visible_windows()}")
        check(run.lines(run.box) == [], "a start-up error box was shown")
    finally:
        run.close()


def case_refused_protected_folder(program):
    """A protected folder that is a symbolic link ends the start with the box and exit 1."""
    run = Run(program)
    try:
        elsewhere = os.path.join(run.root, "elsewhere")
        os.makedirs(elsewhere, mode=0o700)
        brand = os.path.join(run.env["XDG_CONFIG_HOME"], "Brelvanta")
        os.makedirs(brand, mode=0o700)
        os.symlink(elsewhere, os.path.join(brand, "GymProtected-v1"))
        process = run.start()
        check(process.wait(30) == 1, f"exit code {process.returncode}")
        boxes = run.lines(run.box)
        check(len(boxes) == 1, f"boxes: {boxes}")
        check(boxes[0]["caption"] == TITLE, boxes[0])
        check(boxes[0]["text"].startswith(START_FAILURE), boxes[0])
        check(visible_windows() == [], "a window was shown")
        check(os.listdir(elsewhere) == [], "something was written through the link")
    finally:
        run.close()


def sockets_under(folder):
    found = []
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                found.append(path)
    return found


def case_failed_start_cleans_up(program):
    """A start that fails because the configuration folder cannot be written: the box, exit 1,
    and no single-instance socket left in the runtime folder, where the launch did claim its
    place (the folder is not empty)."""
    run = Run(program)
    try:
        blocker = os.path.join(run.root, "a-file")
        open(blocker, "w").close()
        run.env["XDG_CONFIG_HOME"] = os.path.join(blocker, "config")
        process = run.start()
        check(process.wait(30) == 1, f"exit code {process.returncode}")
        boxes = run.lines(run.box)
        check(len(boxes) == 1 and boxes[0]["text"].startswith(START_FAILURE), f"boxes: {boxes}")
        check(visible_windows() == [], "a window was shown")
        runtime = run.env["XDG_RUNTIME_DIR"]
        check(os.listdir(runtime), "the launch made nothing in the runtime folder")
        check(sockets_under(runtime) == [], f"left behind: {sockets_under(runtime)}")
    finally:
        run.close()


def case_closed_by_another_client(program):
    """Another client destroys the window (as `xdotool windowclose` does), shown or hidden first:
    the program ends as a normal close ends it, exit 0, with nothing from GDK or GLib on its
    standard error and its single-instance socket removed. Likewise the start-up failure box."""
    site = Site({"page.html": "<!doctype html><meta charset=utf-8><title>page</title>"})
    try:
        for hidden_first in (False, True):
            closed_by_another_client(program, site, hidden_first)
    finally:
        site.close()
    box_closed_by_another_client(program)


def box_closed_by_another_client(program):
    """The start-up failure box destroyed by another client: the failed start ends as it does
    when the box is answered, exit 1, with nothing from GDK, GTK or GLib on standard error."""
    run = Run(program)
    errors = os.path.join(run.root, "stderr")
    try:
        blocker = os.path.join(run.root, "a-file")
        open(blocker, "w").close()
        run.env["XDG_CONFIG_HOME"] = os.path.join(blocker, "config")
        # Without the recording option the box is the real one.
        with open(errors, "w") as stderr:
            process = subprocess.Popen([program], env=run.env, cwd=run.root, stderr=stderr)
        run.processes.append(process)
        deadline = time.time() + 30
        while not visible_windows() and time.time() < deadline:
            time.sleep(0.2)
        check(len(visible_windows()) == 1, f"shown windows: {visible_windows()}")
        subprocess.run(["xdotool", "windowclose", visible_windows()[0]], check=True, timeout=20)
        try:
            code = process.wait(20)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end with its box") from None
        with open(errors) as f:
            text = f.read()
        check(code == 1, f"exit code {code}; standard error: {text}")
        check(not any(word in text for word in ("Gdk", "Gtk", "GLib", "X Window System error")),
              f"the box's standard error: {text}")
    finally:
        run.close()


def closed_by_another_client(program, site, hidden_first):
    run = Run(program)
    errors = os.path.join(run.root, "stderr")
    try:
        with open(errors, "w") as stderr:
            first = run.start("--test-workspace-origin=" + site.origin,
                              "--test-start-url=" + site.origin + "/page.html", stderr=stderr)
        runtime = run.env["XDG_RUNTIME_DIR"]
        deadline = time.time() + 30
        while not sockets_under(runtime) and time.time() < deadline:
            time.sleep(0.2)
        check(sockets_under(runtime), "no single-instance socket")
        # The window is made hidden; a second launch's hand-over shows it.
        check(run.start().wait(20) == 0, "the second launch failed")
        deadline = time.time() + 10
        while not visible_windows() and time.time() < deadline:
            time.sleep(0.2)
        check(len(visible_windows()) == 1, f"shown windows: {visible_windows()}")
        window = visible_windows()[0]
        if hidden_first:
            subprocess.run(["xdotool", "windowunmap", "--sync", window], check=True, timeout=20)
            time.sleep(0.5)
            check(first.poll() is None, f"hiding the window ended the program: {first.returncode}")

        subprocess.run(["xdotool", "windowclose", window], check=True, timeout=20)
        try:
            code = first.wait(20)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end with its window ({hidden_first=})") \
                from None
        with open(errors) as f:
            text = f.read()
        check(code == 0, f"exit code {code} ({hidden_first=}); standard error: {text}")
        check(not any(word in text for word in ("Gdk", "GLib", "X Window System error")),
              f"({hidden_first=}) standard error: {text}")
        check(sockets_under(runtime) == [], f"left behind: {sockets_under(runtime)}")
    finally:
        run.close()


FRAME_PAGE = """<!doctype html><meta charset="utf-8"><title>frame</title><script>
const report = {
  ran: true,
  bridge: typeof window.__BRELVANTA__,
  handler: !!(window.webkit && window.webkit.messageHandlers &&
              window.webkit.messageHandlers.brelvantaBridge),
};
// Speak the bridge's own event protocol from inside the frame: nothing may listen here.
window.dispatchEvent(new CustomEvent('brelvanta-bridge-call', {
  detail: JSON.stringify({ id: 1, name: 'desktop_status', args: {} }) }));
try { window.top.__BRELVANTA__.invoke('desktop_status'); report.reachedTop = true; }
catch (e) { report.reachedTop = false; }
parent.postMessage(report, '*');
</script>"""

WORKSPACE_PAGE = """<!doctype html><meta charset="utf-8"><title>workspace</title>
<body><iframe src="FRAME_ORIGIN/frame.html"></iframe><script>
window.addEventListener('message', (event) => {
  window.__BRELVANTA__.invoke('frame_report', { origin: event.origin, report: event.data })
    .catch(() => {})
    .then(() => {
      const blob = new Blob(['a,b\\n1,2\\n'], { type: 'text/csv' });
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = 'report.csv';
      document.body.appendChild(link);
      link.click();
    });
});
</script></body>"""


def case_bridge_and_frames(program):
    """The ready call of a workspace document arrives; a cross-origin frame runs but reaches
    nothing; a blob download of the page reaches the download handler."""
    frames = Site({"frame.html": FRAME_PAGE})
    site = Site({})
    with open(os.path.join(site.folder, "workspace.html"), "w") as f:
        f.write(WORKSPACE_PAGE.replace("FRAME_ORIGIN", frames.origin))
    run = Run(program)
    try:
        page = site.origin + "/workspace.html"
        run.start("--test-workspace-origin=" + site.origin, "--test-start-url=" + page)
        ready = run.wait_for(lambda l: l.get("name") == "desktop_workspace_ready", "ready call")
        check(ready["url"] == page and ready["window"] == "main", ready)
        # Admission judges by the compiled workspace origin, which a loopback page is not.
        check(ready["error"] == "Command desktop_workspace_ready not allowed by ACL", ready)

        report = run.wait_for(lambda l: l.get("name") == "frame_report", "the frame's report")
        args = json.loads(report["args"])
        check(args["origin"] == frames.origin, args)
        check(args["report"] == {"ran": True, "bridge": "undefined", "handler": False,
                                 "reachedTop": False}, args)

        download = run.wait_for(lambda l: "download" in l, "the download request")
        check(download["download"].startswith("blob:" + site.origin + "/"), download)
        check(download["page"] == page and download["name"] == "report.csv", download)

        time.sleep(1)
        senders = {line["url"] for line in run.lines() if "url" in line}
        check(senders == {page}, f"calls came from {senders}")
        check(not any("asset" in line for line in run.lines()), "the asset scheme was used")
    finally:
        run.close()
        site.close()
        frames.close()


FRAMING_PAGE = """<!doctype html><meta charset="utf-8"><title>framing</title>
<body><iframe id="f" src="brelvanta://localhost/index.html"></iframe><script>
setTimeout(() => {
  let state;
  try { state = 'readable:' + document.getElementById('f').contentWindow.location.href; }
  catch (e) { state = 'cross-origin'; }
  window.__BRELVANTA__.invoke('framing_report', { state }).catch(() => {});
}, 2000);
</script></body>"""


def case_start_page_not_framable(program):
    """Another origin cannot load the start page into a frame: the asset scheme is never asked
    for it, and the frame stays an empty document of the framing page."""
    site = Site({"framing.html": FRAMING_PAGE})
    run = Run(program)
    try:
        run.start("--test-workspace-origin=" + site.origin,
                  "--test-start-url=" + site.origin + "/framing.html")
        report = run.wait_for(lambda l: l.get("name") == "framing_report", "the framing report")
        state = json.loads(report["args"])["state"]
        check(not state.startswith("readable:brelvanta:"), state)
        check(not any("asset" in line for line in run.lines()),
              f"the start page was served into the frame: {run.lines()}")
    finally:
        run.close()
        site.close()


def case_start_page_inline_script(program):
    """The start page's policy as served: an inline script added to it does not run, while the
    page's own script does (its open call arrives)."""
    run = Run(program)
    try:
        run.start("--test-inline-probe")
        run.wait_for(lambda l: l.get("name") == "desktop_open_workspace", "the start page's call")
        time.sleep(2.0)
        inline = [l for l in run.lines() if "inline" in l.get("args", "")]
        check(inline == [], f"the inline script ran: {inline}")
    finally:
        run.close()


CASES = {
    "second_launch": case_second_launch,
    "launch_while_ending": case_launch_while_ending,
    "refused_protected_folder": case_refused_protected_folder,
    "bridge_and_frames": case_bridge_and_frames,
    "start_page_not_framable": case_start_page_not_framable,
    "start_page_inline_script": case_start_page_inline_script,
    "failed_start_cleans_up": case_failed_start_cleans_up,
    "closed_by_another_client": case_closed_by_another_client,
}

if __name__ == "__main__":
    adopt_orphans()
    CASES[sys.argv[1]](sys.argv[2])
    print("passed:", sys.argv[1])
