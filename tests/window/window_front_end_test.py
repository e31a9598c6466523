#!/usr/bin/python3
"""The fixture front end in the real window, through WebDriver: what the
page scheme serves and with which policy, what the policy lets a page do,
the command channel with its events, and the end on SIGTERM.

    window_front_end_test.py PROGRAM FRONT_END_OUT ARTIFACT_DIR
"""
import base64
import html.parser
import json
import os
import signal
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ORIGIN = "kestro://localhost"
POLICY = ("default-src 'self'; img-src 'self' data: blob: http://127.0.0.1:4003 http://localhost:4003; "
          "media-src 'self' blob:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
          "http://ipc.localhost http://127.0.0.1:4003 http://localhost:4003 http://localhost:3004 "
          "http://localhost:3003 http://localhost:11434 http://localhost:8080 http://127.0.0.1:11434 "
          "http://127.0.0.1:8080; form-action 'none';")


def openssl_source(data):
    digest = subprocess.run("openssl dgst -sha256 -binary | base64", shell=True, input=data,
                            capture_output=True, check=True).stdout.decode().strip()
    return "'sha256-%s'" % digest


class InlineScripts(html.parser.HTMLParser):
    """The text of every script element without src, in document order."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.scripts, self._current = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self._current = None if any(name == "src" for name, _ in attrs) else ""

    def handle_data(self, data):
        if self._current is not None:
            self._current += data

    def handle_endtag(self, tag):
        if tag == "script" and self._current is not None:
            self.scripts.append(self._current)
        if tag == "script":
            self._current = None


def expected_policies(out):
    """Per page key: the configured text plus script-src, recomputed here."""
    files = {}
    for folder, _, names in os.walk(out):
        for name in names:
            path = os.path.join(folder, name)
            files["/" + os.path.relpath(path, out)] = open(path, "rb").read()
    script_hashes = [openssl_source(files[k]) for k in sorted(files, key=lambda k: k.encode()) if k.endswith(".js")]
    pages = {}
    for key, data in files.items():
        if not key.endswith(".html"):
            continue
        # The HTML parser sees CR LF as LF: so does the page's hash.
        parser = InlineScripts()
        parser.feed(data.decode().replace("\r\n", "\n").replace("\r", "\n"))
        inline = [openssl_source(s.encode()) for s in parser.scripts]
        pages[key] = POLICY + " script-src 'self' " + " ".join(script_hashes + inline)
    return files, pages


def fetch(driver, path):
    return driver.execute_async_script(harness.fetch_script(), ORIGIN + path)


def check_serving(driver, out):
    files, policies = expected_policies(out)
    index = files["/index.html"].decode()
    settings = files["/settings.html"].decode()
    for path, body in [("/", index), ("/settings", settings), ("/settings/", settings),
                       ("/settings.html", settings), ("/settings%2Ehtml", settings), ("/nope", index)]:
        got = fetch(driver, path)
        assert got.get("status") == 200 and got["text"] == body, (path, got)
        expected = policies["/index.html" if body == index else "/settings.html"]
        assert got["policy"] == expected, (path, got["policy"], expected)
    # Every page carries its own policy; no other file carries one.
    for key, data in files.items():
        got = fetch(driver, urllib.parse.quote(key))
        assert got.get("status") == 200 and got["text"].encode() == data, (key, got)
        assert got["policy"] == policies.get(key), (key, got["policy"], policies.get(key))
    assert policies["/404.html"] == policies["/_not-found.html"]
    # The CRLF inline script ran: the browser's hash is the one listed.
    driver.get(ORIGIN + "/")
    assert driver.execute_script("return window.inlineRan") == ["first", "second"]
    assert driver.execute_script("return window.fixtureScriptRan") is True


PROBE = """
const [allowed, blocked, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const settle = (url) => fetch(url, {mode: 'no-cors'}).then(() => 'answered', () => 'failed');
(async () => {
  for (const url of allowed) await settle(url);
  const afterAllowed = window.violations.length;
  for (const url of blocked) await settle(url);
  done(afterAllowed);
})();
"""


def check_policy(driver):
    driver.get(ORIGIN + "/probe.html")
    # An inline script that no hash lists, and eval, do not run; inline style applies.
    ran = driver.execute_script(
        "const s = document.createElement('script'); s.textContent = 'window.unlisted = 1';"
        "document.head.append(s);"
        "let evaluated = false; try { eval('evaluated = true'); } catch (e) {}"
        "return [window.unlisted === 1, evaluated]")
    assert ran == [False, False], ran
    styles = driver.execute_script(
        "return [getComputedStyle(document.getElementById('styled-by-attribute')).color,"
        " getComputedStyle(document.getElementById('styled-by-element')).marginLeft]")
    assert styles == ["rgb(1, 2, 3)", "7px"], styles
    harness.wait_for("the two script violations", lambda: len(driver.execute_script("return window.violations")) >= 2)
    driver.execute_script("window.violations.length = 0")

    allowed = ["http://127.0.0.1:4003/", "http://localhost:11434/", "http://localhost:3004/"]
    blocked = ["http://127.0.0.1:3004/", "http://127.0.0.2:4003/", "http://kestro.invalid/"]
    after_allowed = driver.execute_async_script(PROBE, allowed, blocked)
    assert after_allowed == 0, driver.execute_script("return window.violations")
    seen = harness.wait_for("one violation per blocked address", lambda: (
        lambda v: v if len(v) >= len(blocked) else None)(driver.execute_script("return window.violations")))
    assert sorted(v["blocked"] for v in seen) == sorted(blocked), seen
    assert all(v["directive"] == "connect-src" for v in seen), seen


def invoke(driver, command, args=None):
    return driver.execute_async_script(harness.invoke_script(), command, args or {})


EVENTS = """
const done = arguments[arguments.length - 1];
const seen = [];
const stop = window.kestro.on('numbered', (p) => seen.push(p.n));
window.kestro.invoke('emit_numbered_events', {count: arguments[0]}).then(
  (answer) => { const atAnswer = seen.slice(); stop(); done({answer, atAnswer}); },
  (error) => done({error}));
"""


def check_channel(s, driver):
    driver.get(ORIGIN + "/")
    status = invoke(driver, "db_encryption_status")
    invoked = s.invoke("db_encryption_status")
    assert invoked.returncode == 0 and "ok" in status, (status, invoked)
    assert status["ok"] == json.loads(invoked.stdout), (status, invoked.stdout)
    assert invoke(driver, "Vault_search") == {"error": "Command Vault_search not found"}
    # Arguments are checked as the dispatcher does for every transport.
    bad = invoke(driver, "emit_numbered_events", {"count": "many"})
    assert bad.get("error", "").startswith("invalid args `count` for command `emit_numbered_events`"), bad

    got = driver.execute_async_script(EVENTS, 1000)
    assert got.get("answer") == 1000, got
    assert got["atAnswer"] == list(range(1000)), "events missing or out of order before the answer"

    # The page stays; http addresses go to the default browser.
    driver.execute_script("window.location = 'http://kestro.invalid/elsewhere'")
    harness.wait_for("the default browser", lambda: s.opened_in_browser())
    assert s.opened_in_browser() == ["http://kestro.invalid/elsewhere"], s.opened_in_browser()
    s.two_frames()
    assert driver.current_url == ORIGIN + "/", driver.current_url
    assert driver.execute_script("return document.getElementById('heading').textContent") == "Fixture index"

    # Another origin's page reaches no command.
    calls = invoke(driver, "emit_calls")["ok"]
    driver.get("about:blank")
    refused = driver.execute_async_script(
        "const done = arguments[0];"
        "fetch('ipc://localhost/emit_numbered_events', {method: 'POST', body: '{\"count\": 1}'})"
        ".then(r => done('answered ' + r.status), e => done('refused'))")
    assert refused == "refused", refused
    harness.wait_for("the refusal in the log",
                     lambda: "refused the command emit_numbered_events from origin null" in s.log_text())
    driver.get(ORIGIN + "/")
    assert invoke(driver, "emit_calls")["ok"] == calls


def main():
    program, out, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    harness.require_tools("openbox", "wmctrl", "openssl", harness.DRIVER)
    s = harness.Session(program, artifacts)
    try:
        s.start_window_manager()
        driver = s.start_program()
        harness.wait_for("the index page", lambda: driver.execute_script(
            "return document.readyState === 'complete' && window.kestro !== undefined"))
        check_serving(driver, out)
        check_policy(driver)
        check_channel(s, driver)

        # SIGTERM ends the window program through its exit path too.
        pid = s.program_pid()
        assert pid, "the program's process is not found"
        os.kill(pid, signal.SIGTERM)
        s.expect_exit_path()
    finally:
        s.close()
    print("PASS")


if __name__ == "__main__":
    main()
