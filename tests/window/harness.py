"""Shared set-up of the window tests: a private home, runtime folder and data
folders; a fake backend on a loopback port that records the requests it
gets (none: the program sends its secret only to a companion it started); a fake default browser that records the addresses it is asked to
open; openbox on the test's own Xvfb display; and the WebDriver session
that starts the program with --automation.

Every process a test starts is ended by its process id when the test ends.
Every wait is bounded.
"""
import fcntl
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

DRIVER = "/usr/bin/WebKitWebDriver"
WAIT = 30  # seconds: the bound of every wait for the program (a busy two-core machine is slow)
SKIP = 77  # CTest's skip code


def require_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        print("skipped: not installed: " + ", ".join(missing) + " (scripts/setup.sh installs them)")
        sys.exit(SKIP)
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("skipped: python3-selenium is not installed")
        sys.exit(SKIP)


def wait_for(what, check, timeout=WAIT, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def serve_on_loopback(handler):
    """A threaded HTTP server for `handler` on a loopback port of its own,
    serving until shut down; answers (server, its http address)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]


def stop_serving(server):
    server.shutdown()
    server.server_close()


def send_json(handler, body, status=200):
    """Answers the request of `handler` with `body` as JSON."""
    data = json.dumps(body).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


class FakeBackend:
    """Records every POST: path and headers."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                outer.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server, self.url = serve_on_loopback(Handler)

    def close(self):
        stop_serving(self.server)


class FakeCloud:
    """An OpenAI-compatible chat service: answers every chat request with
    `answer` and records the request bodies and their Authorization headers."""

    def __init__(self):
        self.answer = ""
        self.requests = []
        self.authorizations = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                outer.authorizations.append(self.headers.get("Authorization"))
                outer.requests.append((self.path, json.loads(body or b"{}")))
                send_json(self, {"choices": [{"message": {"content": outer.answer}}]})

            def log_message(self, *args):
                pass

        self.server, address = serve_on_loopback(Handler)
        self.url = address + "/v1"

    def close(self):
        stop_serving(self.server)


class FakeLlamaServer:
    """llama-server's OpenAI-compatible chat API, scripted: a streamed
    request (a chat answer) gets `answer(request)` as server-sent events in
    `pieces` pieces a little apart, the last one held back while `hold` is
    cleared; a plain request gets `reply(system prompt, user message)`
    (the planning loop, the rewrite, the memory job). Records every request
    body; /health answers ok."""

    def __init__(self, answer, reply, pieces=4):
        self.answer = answer
        self.reply = reply
        self.pieces = pieces
        self.requests = []
        self.hold = threading.Event()
        self.hold.set()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                send_json(self, [] if self.path.startswith("/slots") else {"status": "ok"})

            def do_POST(self):
                request = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
                outer.requests.append(request)
                messages = request.get("messages") or []
                system = next((m.get("content") or "" for m in messages if m.get("role") == "system"), "")
                user = next((m.get("content") or "" for m in reversed(messages) if m.get("role") == "user"), "")
                if not request.get("stream"):
                    return send_json(self, {"choices": [{"message": {"content": outer.reply(system, user)}}]})
                text = outer.answer(request)
                size = max(1, -(-len(text) // outer.pieces))
                parts = [text[i:i + size] for i in range(0, len(text), size)]
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                for n, part in enumerate(parts):
                    if n == len(parts) - 1:
                        outer.hold.wait(WAIT)
                    chunk = {"choices": [{"delta": {"content": part}}]}
                    self.wfile.write(("data: %s\n\n" % json.dumps(chunk)).encode())
                    self.wfile.flush()
                    time.sleep(0.15)
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()

            def log_message(self, *args):
                pass

        self.server, self.url = serve_on_loopback(Handler)

    def close(self):
        self.hold.set()
        stop_serving(self.server)


class FakeBrave:
    """The Brave Search web API: answers every search with `results`
    ([title, url, description]) and records the queries and keys."""

    def __init__(self, results):
        self.results = results
        self.searches = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                from urllib.parse import parse_qs, urlparse
                query = parse_qs(urlparse(self.path).query).get("q", [""])[0]
                outer.searches.append((query, self.headers.get("X-Subscription-Token")))
                send_json(self, {"web": {"results": [{"title": t, "url": u, "description": d}
                                                     for t, u, d in outer.results]}})

            def log_message(self, *args):
                pass

        self.server, self.url = serve_on_loopback(Handler)

    def close(self):
        stop_serving(self.server)


class FakeNotifications:
    """org.freedesktop.Notifications on the session bus of the test (a
    private one under dbus-run-session): records every Notify call as
    (app_name, summary, body) and answers it."""

    XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>"""

    def __init__(self):
        self.calls = []
        self.ready = threading.Event()
        self.failure = None
        threading.Thread(target=self._serve, daemon=True).start()
        if not self.ready.wait(WAIT) or self.failure:
            raise AssertionError("the fake notification service did not start: %s" % self.failure)

    def _serve(self):
        from gi.repository import Gio, GLib
        try:
            context = GLib.MainContext.new()
            context.push_thread_default()
            bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
            node = Gio.DBusNodeInfo.new_for_xml(self.XML)

            def on_call(_conn, _sender, _path, _iface, method, params, invocation):
                if method == "Notify":
                    app, _replaces, _icon, summary, body, _actions, _hints, _timeout = params.unpack()
                    self.calls.append((app, summary, body))
                    invocation.return_value(GLib.Variant("(u)", (len(self.calls),)))
                else:
                    invocation.return_value(GLib.Variant("(as)", (["body"],)))

            bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
            owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", GLib.Variant("(su)", ("org.freedesktop.Notifications", 4)),
                                  None, 0, -1, None).unpack()[0]
            if owned != 1:
                self.failure = "the name is taken (%d)" % owned
            self.ready.set()
            GLib.MainLoop(context).run()
        except Exception as e:  # reported by the constructor
            self.failure = repr(e)
            self.ready.set()


class Session:
    """One test's world: folders, environment, fake backend and browser,
    openbox, and the program under WebDriver."""

    def __init__(self, program, artifacts):
        self.program = program
        self.artifacts = artifacts
        os.makedirs(artifacts, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="kestro-window-")
        self.backend = FakeBackend()
        self.children = []
        self.driver = None
        env = os.environ
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                          ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[name] = path
        env["KESTRO_CREDENTIAL_STORE"] = "file"
        # Nothing leaves the machine: any request that is not to loopback
        # goes to a closed local port.
        for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env[name] = "http://127.0.0.1:9"
        env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost,::1"
        env["BACKEND_URL"] = self.backend.url
        env["KESTRO_MDNS_INTERFACES"] = "none"
        env.pop("WAYLAND_DISPLAY", None)
        env["GDK_BACKEND"] = "x11"
        self.opened_file = os.path.join(self.root, "browser-opened.txt")
        self.exit_file = os.path.join(self.root, "exit-code.txt")
        self._fake_browser()

    def _fake_browser(self):
        """The default browser for http and https: records the address."""
        script = os.path.join(self.root, "fake-browser")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_file)
        os.chmod(script, 0o755)
        apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "kestro-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=kestro-test-browser.desktop\n"
                    "x-scheme-handler/https=kestro-test-browser.desktop\n")

    def start_window_manager(self):
        """openbox on the test's display. Now and then, with several displays
        starting at once, openbox cannot open a display that is already
        answering and exits at once: it is started again then. Its messages
        are kept in the artifacts."""
        log = open(os.path.join(self.artifacts, "openbox.log"), "w")
        self.wm = None

        def running():
            if self.wm is None or self.wm.poll() is not None:
                if self.wm is not None:
                    log.write("openbox exited with %d; starting it again\n" % self.wm.returncode)
                    log.flush()
                self.wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=log, stderr=log)
                self.children.append(self.wm)
            return subprocess.run(["wmctrl", "-m"], capture_output=True).returncode == 0

        wait_for("openbox", running, step=0.2)

    def start_program(self):
        """The program under WebDriver, through a wrapper that keeps its exit code."""
        from selenium import webdriver

        wrapper = os.path.join(self.root, "program")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n'%s' \"$@\"\necho $? > '%s'\n" % (self.program, self.exit_file))
        os.chmod(wrapper, 0o755)
        opts = webdriver.WebKitGTKOptions()
        opts.binary_location = wrapper
        opts.add_argument("--automation")
        opts.set_capability("browserName", "kestro")
        self.driver = webdriver.WebKitGTK(executable_path=DRIVER, options=opts,
                                          service_log_path=os.path.join(self.artifacts, "webdriver.log"))
        self.driver.set_script_timeout(WAIT)
        return self.driver

    def program_pid(self):
        """The process id of the program the driver started."""
        pid = self.driver.service.process.pid
        for child in descendants(pid):
            try:
                if os.readlink("/proc/%d/exe" % child) == os.path.realpath(self.program):
                    return child
            except OSError:
                continue
        return None

    def run_program(self, *args, env=None, timeout=WAIT):
        return subprocess.run([self.program, *args], capture_output=True, text=True, timeout=timeout,
                              env=env if env is not None else os.environ)

    def lock_is_held(self):
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "kestro", "kestro_desktop.lock")
        if not os.path.exists(path):
            path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "kestro_desktop.lock")
        with open(path, "a") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            fcntl.flock(f, fcntl.LOCK_UN)
            return False

    def exit_code(self):
        try:
            with open(self.exit_file) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def expect_exit_path(self):
        """Waits for the program to end: exit code 0, after its prepare-exit
        request was refused to the fake backend, which holds the backend's
        port but is no companion the program started (the program's own
        cannot listen there): the fake gets nothing, the log says so."""
        wait_for("the program to end", lambda: self.exit_code() is not None)
        assert self.exit_code() == 0, self.exit_code()
        assert not self.backend.requests, self.backend.requests
        assert "[backend] POST /api/system/prepare-exit not sent: " in self.log_text(), self.log_text()

    def opened_in_browser(self):
        try:
            with open(self.opened_file) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def log_text(self):
        folder = os.path.join(os.environ["XDG_DATA_HOME"], "dur.ozizovid.ova", "logs")
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), errors="replace") as f:
                text += f.read()
        return text

    def invoke(self, command, args="{}"):
        return self.run_program("invoke", command, args)

    def two_frames(self):
        """The view presents what the DOM holds after two animation frames."""
        self.driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")

    def close(self):
        driver_pid = None
        if self.driver is not None:
            service = getattr(self.driver, "service", None)
            process = getattr(service, "process", None)
            driver_pid = process.pid if process else None
            # The program started by the driver: ended by its own process id.
            for pid in descendants(driver_pid) if driver_pid else []:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                self.driver.quit()
            except Exception:
                pass
            try:
                service.stop()
            except Exception:
                pass
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        self.backend.close()
        shutil.rmtree(self.root, ignore_errors=True)


def descendants(pid):
    """Every process below `pid`, deepest first, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        parents.setdefault(ppid, []).append(int(entry))
    out = []
    stack = list(parents.get(pid, []))
    while stack:
        p = stack.pop()
        out.append(p)
        stack.extend(parents.get(p, []))
    return list(reversed(out))


def fetch_script():
    """An async WebDriver script: fetches arguments[0] from the page and
    answers status, text and the policy header (or the failure)."""
    return """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then(
  async (r) => done({status: r.status, text: await r.text(),
                     policy: r.headers.get('Content-Security-Policy')}),
  (e) => done({failed: String(e)}));
"""


def invoke_script():
    """An async WebDriver script: the page's invoke(arguments[0], arguments[1])."""
    return """
const done = arguments[arguments.length - 1];
window.kestro.invoke(arguments[0], arguments[1]).then(
  (value) => done({ok: value}), (error) => done({error: error}));
"""


def write_report_pdf(path):
    """A two-page text PDF whose second page alone names the heliotrope
    gasket. Page 1 fills most of a passage, so the passages holding page 2's
    text start on page 2."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
    from pdf_writer import text_pdf
    page1 = ["Line %d of the maintenance report covers the routine inspection of pumps." % n for n in range(20)]
    page2 = ["Line %d of the second page lists the valves that were replaced this year." % n for n in range(44)]
    page2.append("The heliotrope gasket on valve nine needs a replacement before winter.")
    text_pdf(path, [page1, page2], size=8)


def invoke_in_page(driver, command, args=None):
    """The page's invoke of `command`; its value (an error fails the test)."""
    got = driver.execute_async_script(invoke_script(), command, args or {})
    assert "ok" in got, (command, got)
    return got["ok"]


def open_page(driver, name, origin="kestro://localhost"):
    """Loads the page `name` and waits until its script says it is loaded."""
    driver.get("%s/%s.html" % (origin, name))
    wait_for("the %s page" % name, lambda: driver.execute_script(
        "return document.readyState === 'complete' && document.documentElement.dataset.page === arguments[0]"
        " && document.body.dataset.loaded === 'true'", name))


def no_problems(driver, page):
    """The page recorded no policy violation and no script error."""
    problems = driver.execute_script("return window.kestro.problems()")
    assert problems == [], (page, problems)


def screenshot(driver, wid, path):
    """The window `wid` as the X server shows it, once the view has drawn
    two more frames."""
    driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
    subprocess.run(["import", "-window", wid, path], check=True, timeout=WAIT)
    print("screenshot: " + path)


def screen_point(driver, wid, element):
    """The screen position of the middle of `element` of window `wid`,
    scrolled into view first."""
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
    rect = driver.execute_script(
        "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height]", element)
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, check=True).stdout
    origin = dict(re.findall(r"Absolute upper-left (X|Y):\s+(-?\d+)", info))
    return int(origin["X"]) + int(rect[0] + rect[2] / 2), int(origin["Y"]) + int(rect[1] + rect[3] / 2)


def click_into(driver, wid, element):
    """A real click (xdotool) in the middle of `element` of window `wid`,
    then a wait until the element has the keyboard focus."""
    x, y = screen_point(driver, wid, element)
    for args in (["windowactivate", "--sync", wid], ["mousemove", "--sync", str(x), str(y)], ["click", "1"]):
        subprocess.run(["xdotool", *args], check=True, timeout=WAIT)
    wait_for("the keyboard focus", lambda: driver.execute_script("return document.activeElement === arguments[0]",
                                                               element))
