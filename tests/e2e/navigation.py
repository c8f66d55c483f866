#!/usr/bin/env python3
"""Main-window navigation in the real WebKitGTK window, against a fake workspace and a fake foreign
host on 127.0.0.1:443 that log every request.

Usage: navigation.py <program> <workspace host> <foreign host>. Run inside in_namespace.sh (both
hosts mapped to 127.0.0.1), an X display and a D-Bus session (extra.cmake starts all three). The
test makes its own certificate authority and binds it over the system bundle inside the mount
namespace, so the unchanged program trusts the fake hosts.

The workspace page takes its steps from the server one at a time; after each the log shows what
left the window. Every refused main-frame load must send nothing and leave the page in place.
"""

import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from harness import adopt_orphans, end_descendants, opened, private_environment, stop

TITLE = "Brelvanta Gym"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

WORKSPACE_PAGE = """<!doctype html><meta charset="utf-8"><title>workspace</title>
<body><p>workspace</p><script>
const F = 'https://__FOREIGN__';
const token = Math.random().toString(36).slice(2);
const report = (what) => fetch('/report?token=' + token + '&' + new URLSearchParams(what));
const link = (href, download) => {
  const a = document.createElement('a');
  a.href = href;
  if (download) a.download = '';
  document.body.append(a);
  a.click();
};
const frame = (src) => {
  const f = document.createElement('iframe');
  f.src = src;
  document.body.append(f);
};
const actions = {
  link: () => link(F + '/leak-link?data=secret'),
  form: () => {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = F + '/leak-form';
    const field = document.createElement('input');
    field.name = 'data';
    field.value = 'secret';
    form.append(field);
    document.body.append(form);
    form.submit();
  },
  href: () => { location.href = F + '/leak-href?data=secret'; },
  top: () => frame(F + '/topnav'),
  meta: () => {
    const meta = document.createElement('meta');
    meta.httpEquiv = 'refresh';
    meta.content = '0;url=' + F + '/leak-meta';
    document.head.append(meta);
  },
  replace: () => location.replace(F + '/leak-replace'),
  redirect: () => { location.href = '/r302'; },
  frame: () => frame(F + '/framed'),
  download: () => link('/files/report.csv', true),
  hidden: () => link('/files/hidden', true),
  dotdot: () => link('/files/dotdot', true),
  blank: () => { location.href = 'about:blank'; },
  data: () => { location.href = 'data:text/html,<p>data</p>'; },
  unresolvable: () => { location.href = 'https://nothing-here.example/'; },
  xframe: () => frame(F + '/bridgeprobe'),
  bridge: async () => {
    const b = window.__BRELVANTA__;
    const settle = (p) => p.then((v) => ({ ok: String(v) }), (e) => ({ error: String(e) }));
    const good = await settle(b.invoke('desktop_begin_navigation'));
    const nul = await settle(b.invoke('desktop_status\\u0000x'));
    report({ bridge: JSON.stringify({ good, nul }) });
  },
  help: () => {
    // The page's own click handler leaves for /help after the guard armed an intent.
    document.addEventListener('click', () => setTimeout(() => { location.href = '/help'; }, 800),
                              { once: true });
    report({ armed: 'help' });
  },
};
async function poll() {
  try {
    const answer = await (await fetch('/step?token=' + token)).json();
    if (answer.action) actions[answer.action]();
  } catch (e) {}
  setTimeout(poll, 150);
}
poll();
</script>
"""

FOREIGN_PAGES = {
    "/topnav": "<script>top.location = 'https://__FOREIGN__/leak-top?data=secret';</script>",
    "/framed": "<p>framed</p>",
    "/bridgeprobe": """<script>
const handler = !!(window.webkit && window.webkit.messageHandlers &&
                   window.webkit.messageHandlers.brelvantaBridge);
fetch('/bridge-report?' + new URLSearchParams({ bridge: typeof window.__BRELVANTA__,
                                                handler: String(handler) }));
</script>""",
}


class Log:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.steps = []
        self.tokens = []
        self.reports = []

    def add(self, host, method, path):
        with self.lock:
            self.requests.append((host, method, path))

    def snapshot(self):
        with self.lock:
            return list(self.requests)


def make_certificates(folder, hosts):
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("leaf.key", "leaf.csr", "leaf.pem"))
    ext = os.path.join(folder, "leaf.ext")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
        "/CN=bv e2e test authority", "-keyout", ca_key, "-out", ca)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + hosts[0],
        "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + h for h in hosts) + "\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-days", "2", "-extfile", ext, "-out", cert)
    return ca, cert, key


def serve(log, workspace, foreign, cert, key):
    workspace_page = WORKSPACE_PAGE.replace("__FOREIGN__", foreign).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def send(self, status, body=b"", kind="text/html", headers=()):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body)

        def handle_any(self):
            host = (self.headers.get("Host") or "").split(":")[0]
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            log.add(host, self.command, self.path)
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            if host == foreign:
                if url.path == "/bridge-report":
                    with log.lock:
                        log.reports.append({"frame": query})
                page = FOREIGN_PAGES.get(url.path, "<p>foreign</p>")
                return self.send(200, page.replace("__FOREIGN__", foreign).encode())
            if host != workspace:
                return self.send(404)
            if url.path == "/":
                return self.send(200, workspace_page)
            if url.path == "/step":
                with log.lock:
                    log.tokens.append(query.get("token"))
                    action = log.steps.pop(0) if log.steps else None
                return self.send(200, json.dumps({"action": action}).encode(), "application/json")
            if url.path == "/report":
                with log.lock:
                    log.reports.append(query)
                return self.send(204)
            if url.path == "/r302":
                return self.send(302, headers=[("Location",
                                                f"https://{foreign}/leak-302?data=secret")])
            if url.path == "/files/report.csv":
                return self.send(200, b"a,b\n1,2\n", "text/csv")
            if url.path == "/files/hidden":
                return self.send(200, b"x\n", "text/csv", [(
                    "Content-Disposition", 'attachment; filename=".hidden.csv"')])
            if url.path == "/files/dotdot":
                return self.send(200, b"x\n", "application/pdf", [(
                    "Content-Disposition", 'attachment; filename="../../.bashrc.pdf"')])
            return self.send(200, b"<p>workspace page</p>")

        do_GET = do_POST = do_HEAD = handle_any

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    program, workspace, foreign = sys.argv[1], sys.argv[2], sys.argv[3]
    adopt_orphans()
    root = tempfile.mkdtemp(prefix="bv-e2e-nav-")
    env = private_environment(root)
    downloads = os.path.join(env["HOME"], "Downloads")

    ca, cert, key = make_certificates(root, [workspace, foreign])
    subprocess.run(["mount", "--bind", ca, SYSTEM_BUNDLE], check=True)
    log = Log()
    server = serve(log, workspace, foreign, cert, key)
    calls = os.path.join(root, "calls.jsonl")
    process = subprocess.Popen([program, "--test-bridge-log=" + calls], env=env, cwd=root)

    def program_log():
        if not os.path.exists(calls):
            return []
        with open(calls) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait(predicate, what, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}; requests: {log.snapshot()}")

    def step(action, settle=2.5, same_document=True):
        """Runs one page action and returns the requests it caused; the page must still be the
        same document afterwards (or, with `same_document` false, the workspace page again)."""
        with log.lock:
            before_tokens = len(log.tokens)
            token = log.tokens[-1]
            start = len(log.requests)
            log.steps.append(action)
        wait(lambda: not log.steps, f"the page to take step {action}")
        time.sleep(settle)
        with log.lock:
            later = log.tokens[before_tokens:]
            caused = log.requests[start:]
        check(later and (later[-1] == token or not same_document),
              f"{action}: the workspace page did not stay (tokens {token} -> {later[-3:]})")
        return caused

    def leaks(caused):
        return [r for r in caused if "leak" in r[2] or r[0] not in (workspace, foreign)]

    try:
        wait(lambda: log.tokens, "the workspace page", 60)

        for action in ("link", "form", "href", "top", "meta", "replace", "redirect"):
            caused = step(action)
            check(leaks(caused) == [], f"{action}: a refused load left the window: {caused}")
        check(("%s" % foreign, "GET", "/topnav") in log.snapshot(), "the foreign iframe did not load")
        check((workspace, "GET", "/r302") in log.snapshot(), "the redirect was not asked for")

        caused = step("frame")
        check((foreign, "GET", "/framed") in caused, f"the foreign iframe did not load: {caused}")

        for action in ("data", "unresolvable"):
            caused = step(action, settle=3.0)
            check(leaks(caused) == [], f"{action}: {caused}")
        # about:blank sends no request at all and commits at once: the window returns to the
        # workspace page it showed.
        caused = step("blank", settle=3.0, same_document=False)
        check(leaks(caused) == [], f"blank: {caused}")

        # Downloads: the workspace's file is saved; the names the server gave with a leading dot
        # are judged as sent and refused.
        step("download")
        wait(lambda: any(n.startswith("report-") and n.endswith(".csv")
                         for n in os.listdir(downloads)), "the saved download")
        step("hidden")
        step("dotdot")
        time.sleep(1.0)
        saved = sorted(os.listdir(downloads))
        check(len(saved) == 1, f"downloads: {saved}")
        names = [line.get("name") for line in program_log() if "download" in line]
        check(".hidden.csv" in names and ".bashrc.pdf" in names, f"judged names: {names}")

        # Admission through the real bridge.
        step("bridge")
        wait(lambda: any("bridge" in r for r in log.reports), "the bridge report")
        result = json.loads(next(r for r in log.reports if "bridge" in r)["bridge"])
        check("ok" in result["good"] and len(result["good"]["ok"]) == 36, result)
        check(result["nul"].get("error", "").startswith("Command desktop_status"), result)
        nul_calls = [l for l in program_log() if l.get("name") == "desktop_status\u0000x"]
        check(nul_calls and "error" in nul_calls[0], f"the NUL name was not refused whole: "
              f"{[l.get('name') for l in program_log()]}")
        step("xframe")
        wait(lambda: any("frame" in r for r in log.reports), "the iframe's report")
        frame = next(r for r in log.reports if "frame" in r)["frame"]
        check(frame == {"bridge": "undefined", "handler": "false"}, frame)

        # A hand-off from the decision: a trusted click arms the intent, the page then leaves for
        # /help, which opens the public page through the opener and never reaches the workspace.
        step("help")
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                                capture_output=True, text=True).stdout.split()
        check(window, "no visible window")
        subprocess.run(["xdotool", "mousemove", "--window", window[0], "300", "300", "click", "1"],
                       check=True, timeout=20)
        wait(lambda: opened(root), "the opener")
        handed = opened(root)
        check(handed == ["https://www.brelvanta.example/contact/"] or
              (len(handed) == 1 and handed[0].endswith("/contact/")), handed)
        time.sleep(1.0)
        check(not any(r[2].startswith("/help") for r in log.snapshot()),
              "the workspace was asked for /help")
        check(process.poll() is None, "the program ended")
        print("passed: navigation")
    finally:
        stop(process)
        # The program's web processes may outlive it: they end before the folder goes.
        end_descendants()
        server.shutdown()
        subprocess.run(["umount", SYSTEM_BUNDLE], capture_output=True)
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
