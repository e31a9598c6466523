#!/usr/bin/python3
"""The home, vault and settings pages in the real window under Xvfb with
openbox, with a fake Ollama, the real llama-server and its tiny test model,
and a backend companion that keeps stopping:

- home: "The backend keeps stopping." with Retry, which shows "Preparing…"
  and starts the boot again; a "hardware-warning" for graphics tier "None";
  a model download with the percentages of its progress events;
- vault: the encryption status and the embed-now switch;
- settings: the context window 32768 stored and running after the restart's
  "model-ready"; the home page then names the local engine and its model;
  an API key typed with real key presses stored (sealed) and
  nowhere in the page; the OpenAI-compatible provider answering the next
  question in one piece under "llama3.1:8b".

No page records a policy violation or a script error. Screenshots of each
page go to the artifact folder.

    window_pages_test.py PROGRAM MODEL ARTIFACT_DIR
"""
import http.server
import json
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ORIGIN = "kestro://localhost"
TITLE = "KESTRO OS"
DOWNLOAD = "tiny:1b"
PULL_LINES = [
    {"status": "pulling manifest"},
    {"status": "pulling 6a0746a1ec1a", "digest": "sha256:6a0746a1ec1a", "total": 1000, "completed": 0},
    {"status": "pulling 6a0746a1ec1a", "digest": "sha256:6a0746a1ec1a", "total": 1000, "completed": 250},
    {"status": "pulling 6a0746a1ec1a", "digest": "sha256:6a0746a1ec1a", "total": 1000, "completed": 1000},
    {"status": "verifying sha256 digest"},
    {"status": "success"},
]


class FakeOllama:
    """Ollama's model API: lists `models` (name -> GGUF file), names their
    file in /api/show, and adds a pulled model to the list after streaming
    PULL_LINES."""

    def __init__(self, models):
        self.models = dict(models)
        self.pulled = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def reply(self, status, body):
                harness.send_json(self, body, status)

            def body(self):
                return json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")

            def do_GET(self):
                if self.path == "/api/tags":
                    return self.reply(200, {"models": [
                        {"name": n, "model": n, "size": os.path.getsize(p), "digest": "sha256:" + "0" * 64,
                         "modified_at": "2026-01-01T00:00:00Z"} for n, p in outer.models.items()]})
                self.reply(404, {"error": "not found"})

            def do_POST(self):
                request = self.body()
                name = request.get("model") or request.get("name") or ""
                if self.path == "/api/show":
                    path = outer.models.get(name) or outer.models.get(name + ":latest")
                    if path is None:
                        return self.reply(404, {"error": "model '%s' not found" % name})
                    return self.reply(200, {"modelfile": "FROM %s\n" % path, "details": {"format": "gguf"}})
                if self.path == "/api/pull":
                    outer.pulled.append(name)
                    self.send_response(200)
                    self.send_header("Content-Type", "application/x-ndjson")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for line in PULL_LINES:
                        data = (json.dumps(line) + "\n").encode()
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                        self.wfile.flush()
                    self.wfile.write(b"0\r\n\r\n")
                    outer.models.setdefault(name, next(iter(outer.models.values())))
                    return
                self.reply(404, {"error": "not found"})

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def stopping_backend(program):
    """The backend's unpacked folder, made ahead of the program for its
    archive's digest, with an entry script that ends at once: the companion
    keeps stopping."""
    archive = os.path.join(os.path.dirname(program), "resources", "backend.zip")
    digest = subprocess.run(["b3sum", "--no-names", archive], capture_output=True, text=True,
                            check=True).stdout.strip()
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "com.kestro.desktop", "app-backend-" + digest[:16])
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "index.js"), "w") as f:
        f.write("process.exit(3);\n")
    with open(os.path.join(folder, ".complete"), "w") as f:
        f.write(digest)


def boot_log():
    text = ""
    for root, _, names in os.walk(os.environ["XDG_RUNTIME_DIR"]):
        for name in names:
            if name == "kestro-backend-boot.log":
                with open(os.path.join(root, name), errors="replace") as f:
                    text += f.read()
    return text


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=harness.WAIT,
                          check=True).stdout.strip()


def open_page(driver, name, ready):
    driver.get("%s/%s.html" % (ORIGIN, name))
    harness.wait_for("the %s page" % name, lambda: driver.execute_script(
        "return document.readyState === 'complete' && document.documentElement.dataset.page === arguments[0]"
        " && (" + ready + ")", name))


def no_problems(driver, page):
    problems = driver.execute_script("return window.kestro.problems()")
    assert problems == [], (page, problems)


def check_home(s, driver, wid, artifacts):
    open_page(driver, "index", "true")
    harness.wait_for("the backend to keep stopping", lambda: driver.execute_script(
        "const e = document.getElementById('setup-status');"
        "return e.textContent === 'The backend keeps stopping.' && !document.getElementById('setup-retry').hidden"),
        timeout=120)
    driver.execute_script("""
window.shown = [];
const setup = document.getElementById('setup-status');
new MutationObserver(() => window.shown.push(setup.textContent)).observe(setup, {childList: true, characterData: true, subtree: true});
window.kestro.on('model-download-progress', (p) => {
  const row = document.querySelector('#downloads li[data-model="' + p.model + '"] .percent');
  window.shown.push(p.model + ' ' + (row ? row.textContent : '(no row)'));
});""")
    driver.find_element("id", "setup-retry").click()
    harness.wait_for("the retry's boot", lambda: "[Backend] boot thread entered (Retry)" in boot_log())
    harness.wait_for("Preparing…", lambda: "Preparing\u2026" in driver.execute_script("return window.shown"))

    # The readiness check's warning for a computer without graphics.
    driver.execute_script("window.__kestroEvent('hardware-warning', arguments[0])", {
        "bootstrap_model_ready": True, "disk_space_ok": True, "free_bytes": 500000000000,
        "gpu_tier": "None", "under_spec": True, "vram_mb": 0})
    warning = driver.execute_script(
        "return document.getElementById('hardware').hidden ? null : document.getElementById('hardware-warning').textContent")
    assert warning and "No supported graphics card" in warning, warning

    # A download: each progress event's percentage.
    got = driver.execute_async_script(harness.invoke_script(), "download_bootstrap_model", {"model": DOWNLOAD})
    assert got == {"ok": None} or "ok" in got, got
    shown = [x[len(DOWNLOAD) + 1:] for x in driver.execute_script("return window.shown") if x.startswith(DOWNLOAD + " ")]
    percentages = [x for x in shown if x.endswith("%")]
    assert percentages == ["0%", "25%", "100%"], shown
    harness.screenshot(driver, wid, os.path.join(artifacts, "index.png"))
    no_problems(driver, "index")


def check_vault(driver, wid, artifacts):
    open_page(driver, "vault", "document.getElementById('encryption-status').dataset.state === 'answered'"
                               " && !document.getElementById('embed-now').disabled")
    assert driver.execute_script("return document.getElementById('embed-now').checked") is False
    # With nothing to embed the scheduler may turn the switch off again before
    # a poll sees it on: every state the status shows is recorded.
    driver.execute_script("""
        const status = document.getElementById('embed-status');
        window.embedStates = [];
        new MutationObserver((records) => {
          for (const r of records) window.embedStates.push(r.oldValue);
          window.embedStates.push(status.dataset.state);
        }).observe(status, {attributes: true, attributeFilter: ['data-state'], attributeOldValue: true});""")
    driver.find_element("id", "embed-now").click()
    harness.wait_for("embed-now on", lambda: driver.execute_script("return window.embedStates.includes('now')"))
    harness.screenshot(driver, wid, os.path.join(artifacts, "vault.png"))
    no_problems(driver, "vault")


def check_settings(s, driver, wid, artifacts, cloud):
    from selenium.webdriver.support.ui import Select
    open_page(driver, "settings", "document.body.dataset.loaded === 'true'")
    harness.wait_for("the chat engine running", lambda: driver.execute_script(
        "return document.getElementById('context-running').dataset.running"), timeout=120)
    Select(driver.find_element("id", "context-window")).select_by_value("32768")
    harness.wait_for("the stored size", lambda: json.loads(
        s.invoke("config_get", json.dumps({"key": "llama_ctx_size"})).stdout or "null") == "32768")
    harness.wait_for("32768 running after the restart", lambda: driver.execute_script(
        "return document.getElementById('context-running').dataset.running") == "32768", timeout=120)
    model = driver.execute_script("return document.getElementById('context-running').textContent")
    model = model[len("32768 tokens running with "):-1]

    # The home page names the local engine's model while it runs and no
    # cloud provider is set.
    open_page(driver, "index", "document.getElementById('engine-status').dataset.state === 'ready'")
    assert driver.execute_script("return document.getElementById('engine-status').textContent") \
        == "Answers come from the local engine with %s." % model
    assert driver.execute_script("return document.getElementById('engine-help').hidden") is True
    harness.screenshot(driver, wid, os.path.join(artifacts, "index-local-engine.png"))
    open_page(driver, "settings", "document.body.dataset.loaded === 'true'")

    # The provider and the key: the key typed with real key presses. While a
    # cloud service is chosen the page says what goes to it.
    assert driver.execute_script("return document.getElementById('provider-privacy').hidden") is True
    Select(driver.find_element("id", "chat-provider")).select_by_value("openai_compat")
    assert driver.execute_script("return document.getElementById('provider-privacy').hidden") is False
    driver.find_element("id", "chat-base-url").send_keys(cloud.url)
    key = "sk-typed-" + os.urandom(6).hex()
    harness.click_into(driver, wid, driver.find_element("id", "chat-api-key"))
    xdotool("type", "--delay", "15", key)
    harness.wait_for("the typed key", lambda: driver.execute_script(
        "return document.getElementById('chat-api-key').value") == key)
    xdotool("key", "Return")  # submits the form
    harness.wait_for("the saved settings", lambda: driver.execute_script(
        "return document.getElementById('provider-status').dataset.state") == "saved")
    # The commands show the stored key only as its mask.
    for command, args in (("config_get", {"key": "chat_api_key"}), ("config_get_all", {})):
        shown = s.invoke(command, json.dumps(args))
        assert key not in shown.stdout and key not in shown.stderr, command
    assert json.loads(s.invoke("config_get", json.dumps({"key": "chat_api_key"})).stdout) == "********"
    leaked = driver.execute_script(
        "return document.documentElement.outerHTML.includes(arguments[0])"
        " || [...document.querySelectorAll('input')].some(i => i.value.includes(arguments[0]))", key)
    assert leaked is False
    driver.execute_script("document.querySelector('main').scrollTop = 0")
    harness.screenshot(driver, wid, os.path.join(artifacts, "settings.png"))
    no_problems(driver, "settings")

    # The next answer comes from the service, whole, labelled with the model
    # asked of it and the service; the page says where questions go, and the
    # saved key is what the service got.
    cloud.answer = "From the cloud."
    open_page(driver, "chat", "!!document.getElementById('conversation').dataset.session")
    notice = harness.wait_for("the cloud notice", lambda: driver.execute_script(
        "const n = document.getElementById('cloud-notice'); return n.hidden ? null : n.textContent"))
    assert notice == ("Answers come from an OpenAI-compatible service: your questions and the passages found in"
                      " your documents for them are sent to it."), notice
    driver.execute_script("window.pieces = []; window.kestro.on('chat-token', (p) => window.pieces.push(p.t));")
    from selenium.webdriver.common.keys import Keys
    driver.find_element("id", "question").send_keys("Who answers?", Keys.ENTER)
    got = harness.wait_for("the answer", lambda: driver.execute_script(
        "const a = document.querySelector('.message.assistant');"
        "return a && a.dataset.state !== 'streaming' ? [a.dataset.state, a.dataset.source,"
        " a.querySelector('.model') && a.querySelector('.model').textContent, window.pieces] : null"))
    label = "llama3.1:8b (%s)" % cloud.url[len("http://"):-len("/v1")]
    assert got == ["done", "From the cloud.", label, ["From the cloud."]], got
    assert cloud.authorizations[-1] == "Bearer " + key, cloud.authorizations
    session = driver.execute_script("return document.getElementById('conversation').dataset.session")
    stored = json.loads(s.invoke("load_session", json.dumps({"sessionId": session})).stdout)
    assert stored[-1]["role"] == "assistant" and stored[-1]["model"] == label, stored
    # The question may go to the web, which does not answer here: the note
    # that there are no web results comes in front of it.
    sent = cloud.requests[-1][1]["messages"][-1]
    assert sent["role"] == "user" and sent["content"].startswith("\n### WEB_SEARCH_STATUS\n"), cloud.requests
    assert sent["content"].endswith("\n\n\nWho answers?"), cloud.requests
    no_problems(driver, "chat")


def main():
    program, model, artifacts = sys.argv[1:4]
    harness.require_tools("xvfb-run", "openbox", "wmctrl", "xdotool", "xwininfo", "import", "b3sum", harness.DRIVER)
    llama_program = os.path.join(os.path.dirname(program), "llama-server")
    if not os.path.exists(llama_program) or not os.path.exists(model):
        print("skipped: llama-server or its test model is missing (scripts/setup.sh builds them)")
        sys.exit(harness.SKIP)
    s = harness.Session(program, artifacts)
    cloud = harness.FakeCloud()
    ollama = None
    try:
        llama_url = "http://127.0.0.1:%d" % free_port()
        os.environ.update({"LLAMA_SERVER_URL": llama_url, "LLAMA_SERVER_HOST": llama_url, "LLAMA_ARG_THREADS": "2",
                           # Backend restarts in a few seconds; llama-server still gets
                           # tens of seconds of health rounds on a loaded machine.
                           "KESTRO_TEST_CLOCK_SCALE": "4"})
        active = json.loads(s.invoke("get_active_model").stdout)["active"]
        ollama = FakeOllama({active: model, "nomic-embed-text": model})
        os.environ["OLLAMA_HOST"] = ollama.url
        stopping_backend(program)
        s.start_window_manager()
        driver = s.start_program()
        wid = harness.wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], capture_output=True,
            text=True).stdout.split())[0]
        check_home(s, driver, wid, artifacts)
        check_vault(driver, wid, artifacts)
        check_settings(s, driver, wid, artifacts, cloud)
    finally:
        s.close()
        cloud.close()
        if ollama:
            ollama.close()
    print("PASS")


if __name__ == "__main__":
    main()
