#!/usr/bin/python3
"""A new user's first start in the real window under Xvfb with openbox, with
the real backend companion from the build's backend.zip on a free loopback
port, no Ollama and no cloud provider:

- home, Backend card: a backend that keeps stopping shows its reason and
  Retry; the retry goes through "Starting services…" to "Services are
  running." once the companion listens;
- home, Chat engine card: with no engine and no provider it says that none
  can answer and shows the two ways to get one with the settings link;
  with an OpenAI-compatible provider saved it names the service and model;
- tasks: 30 queued embedding tasks make one "Background work (30)" line; a
  goal that failed (no engine answers) says why in words, what to do next,
  and offers only Resume;
- vault: "Load demo documents" indexes the legal set;
- every page's visible text holds no raw JSON, no upper-case error code and
  no program path (tooltips may keep the program's own text).

No page records a policy violation or a script error. A screenshot of each
page in its first-use state goes to the artifact folder.

    window_first_use_test.py PROGRAM ARTIFACT_DIR
"""
import os
import re
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TITLE = "KESTRO OS"
PAGES = ("index", "chat", "vault", "tasks", "settings")

# What a person should never read on a page: JSON objects, upper-case codes
# such as DEAD_LETTER or VAULT_LOCKED, and paths in the program's own
# folders (beside the executable, its data, cache and runtime folders); a
# folder the user chose may be shown.
RAW_TEXT = [
    ("raw JSON", re.compile(r"[{\[]\s*\"[^\"]*\"\s*:")),
    ("an upper-case code", re.compile(r"\b[A-Z]{2,}(?:_[A-Z0-9]+)+\b")),
]


def program_paths(program):
    folders = [os.path.dirname(os.path.realpath(program))] + [
        os.environ[name] for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME")]
    return ("a program path", re.compile("|".join(re.escape(f) for f in folders)))


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def backend_folder(program):
    """The folder the program unpacks its backend.zip into (named by the
    archive's digest)."""
    archive = os.path.join(os.path.dirname(program), "resources", "backend.zip")
    digest = subprocess.run(["b3sum", "--no-names", archive], capture_output=True, text=True,
                            check=True).stdout.strip()
    return os.path.join(os.environ["XDG_DATA_HOME"], "com.kestro.desktop", "app-backend-" + digest[:16]), digest


def stopping_backend(folder, digest):
    """The unpacked folder made ahead of the program, with an entry script
    that ends at once: the companion keeps stopping."""
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "index.js"), "w") as f:
        f.write("process.exit(3);\n")
    with open(os.path.join(folder, ".complete"), "w") as f:
        f.write(digest)


def open_page(driver, name, ready="true"):
    driver.get("kestro://localhost/%s.html" % name)
    harness.wait_for("the %s page" % name, lambda: driver.execute_script(
        "return document.readyState === 'complete' && document.documentElement.dataset.page === arguments[0]"
        " && (" + ready + ")", name), timeout=60)


def visible_text_problems(driver, page, program):
    """What the page's visible text shows that a person should not read:
    [(kind, the offending text)]."""
    text = driver.execute_script("return document.querySelector('main').innerText")
    found = []
    for kind, pattern in RAW_TEXT + [program_paths(program)]:
        for match in pattern.finditer(text):
            found.append((page, kind, text[max(0, match.start() - 40):match.end() + 40]))
    return found


def engine(driver):
    return driver.execute_script(
        "const e = document.getElementById('engine-status');"
        "return [e.dataset.state, e.textContent, !document.getElementById('engine-help').hidden]")


def check_backend(driver, folder):
    """Keeps stopping, then Retry with the real companion: starting, ready."""
    harness.wait_for("the backend to keep stopping", lambda: driver.execute_script(
        "return document.getElementById('setup-status').textContent === 'The backend keeps stopping.'"
        " && !document.getElementById('setup-retry').hidden"), timeout=120)
    driver.execute_script("""
window.shown = [];
const setup = document.getElementById('setup-status');
new MutationObserver(() => window.shown.push(setup.dataset.phase + ' / ' + setup.textContent))
  .observe(setup, {childList: true, characterData: true, subtree: true, attributes: true});""")
    shutil.rmtree(folder)  # the retry unpacks the real backend again
    driver.find_element("id", "setup-retry").click()
    harness.wait_for("the backend running", lambda: driver.execute_script(
        "const e = document.getElementById('setup-status');"
        "return e.dataset.phase === 'ready' && document.getElementById('setup-retry').hidden"), timeout=120)
    shown = driver.execute_script("return window.shown")
    starting = shown.index("starting / Starting services\u2026")
    assert shown.index("ready / Services are running.") > starting, shown
    assert shown[-1] == "ready / Services are running.", shown


def check_tasks(driver, wid, artifacts):
    """30 embedding tasks and a goal that fails for want of an engine."""
    for n in range(30):
        harness.invoke_in_page(driver, "task_create", {"taskType": "EMBED_DOCUMENT", "payload": str(900000 + n)})
    goal = harness.invoke_in_page(driver, "task_create",
                                  {"taskType": "PLANNING", "payload": "Summarise my contracts", "maxSteps": 4})
    harness.wait_for("the goal given up", lambda: harness.invoke_in_page(
        driver, "task_get", {"taskId": goal})["status"] == "DEAD_LETTER", timeout=120, step=0.5)
    open_page(driver, "tasks", "document.body.dataset.loaded === 'true'")
    rows = harness.wait_for("the list", lambda: driver.execute_script(
        "const rows = [...document.querySelectorAll('#tasks > li')];"
        "return rows.some(r => r.dataset.taskId === arguments[0]) ? rows.map(r => r.textContent) : null", goal))
    background = [r for r in rows if r.startswith("Background work")]
    assert len(background) == 1 and background[0].startswith("Background work (30)"), rows
    assert not any("EMBED_DOCUMENT" in r for r in rows), rows
    driver.execute_script("document.querySelector('#tasks li[data-task-id=\"' + arguments[0] + '\"] .task-head')"
                          ".click()", goal)
    got = harness.wait_for("the goal's detail", lambda: driver.execute_script("""
const d = document.getElementById('task-detail');
if (d.hidden || d.dataset.taskId !== arguments[0]) return null;
const facts = {};
for (const dd of document.querySelectorAll('#task-facts dd')) facts[dd.dataset.fact] = dd.textContent;
return {facts, phase: document.getElementById('goal-phase').textContent,
        shown: ['task-pause', 'task-resume', 'task-cancel'].filter(id => !document.getElementById(id).hidden)};""",
                                                                                 goal))
    assert got["shown"] == ["task-resume"], got
    assert got["facts"]["Status"] == "Given up" and got["phase"] == "Given up.", got
    reason = got["facts"]["Given up"]
    assert reason == "Tried 3 times: the chat engine did not answer. Check on the Home page that a chat engine" \
        " answers, then press Resume to try again.", reason
    harness.screenshot(driver, wid, os.path.join(artifacts, "tasks-failed-goal.png"))


def main():
    program, artifacts = sys.argv[1:3]
    harness.require_tools("xvfb-run", "openbox", "wmctrl", "xdotool", "xwininfo", "import", "b3sum", harness.DRIVER)
    if not os.path.exists(os.path.join(os.path.dirname(program), "resources", "backend.zip")):
        print("skipped: resources/backend.zip is not built beside the program")
        sys.exit(harness.SKIP)
    s = harness.Session(program, artifacts)
    cloud = harness.FakeCloud()
    try:
        # The real companion listens on a port of its own; Ollama answers
        # nowhere and is not installed.
        closed = "http://127.0.0.1:%d" % free_port()
        os.environ.update({"BACKEND_URL": "http://127.0.0.1:%d" % free_port(), "OLLAMA_HOST": closed,
                           "LLAMA_SERVER_URL": closed, "LLAMA_SERVER_HOST": closed,
                           "PATH": "/usr/bin:/bin", "KESTRO_TEST_CLOCK_SCALE": "4"})
        folder, digest = backend_folder(program)
        stopping_backend(folder, digest)
        s.start_window_manager()
        driver = s.start_program()
        wid = harness.wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], capture_output=True,
            text=True).stdout.split())[0]

        open_page(driver, "index")
        check_backend(driver, folder)
        state = harness.wait_for("no engine", lambda: (lambda e: e if e[0] == "none" else None)(engine(driver)),
                                 timeout=60)
        assert state == ["none", "No chat engine is running.", True], state
        help_text = driver.execute_script("return document.getElementById('engine-help').textContent")
        assert "Install Ollama" in help_text and "cloud provider" in help_text, help_text
        assert driver.execute_script("return document.getElementById('engine-settings').getAttribute('href')") \
            == "settings.html"
        harness.screenshot(driver, wid, os.path.join(artifacts, "index.png"))

        problems = []
        for page in PAGES:
            ready = {"vault": "document.getElementById('encryption-status').dataset.state === 'answered'",
                     "settings": "document.body.dataset.loaded === 'true'"}.get(page, "true")
            open_page(driver, page, ready)
            driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
            problems += visible_text_problems(driver, page, program)
            harness.no_problems(driver, page)
            if page != "index":
                harness.screenshot(driver, wid, os.path.join(artifacts, page + ".png"))

        check_tasks(driver, wid, artifacts)
        problems += visible_text_problems(driver, "tasks (background work, failed goal)", program)

        # The legal demo set is beside the program and indexes.
        open_page(driver, "vault", "document.getElementById('encryption-status').dataset.state === 'answered'")
        from selenium.webdriver.support.ui import Select
        Select(driver.find_element("id", "demo-industry")).select_by_value("legal")
        driver.find_element("id", "load-demo").click()
        done = harness.wait_for("the demo documents", lambda: driver.execute_script(
            "const e = document.getElementById('indexing-status');"
            "return e.dataset.state === 'done' || e.dataset.state === 'error' ? [e.dataset.state, e.textContent] : null"),
            timeout=120)
        assert done[0] == "done" and re.match(r"Done: [1-9]\d* documents? indexed", done[1]), done
        problems += visible_text_problems(driver, "vault (demo documents)", program)
        harness.screenshot(driver, wid, os.path.join(artifacts, "vault-demo.png"))

        # A cloud provider set: the home page names the service and model.
        for key, value in (("chat_provider", "openai_compat"), ("chat_api_base_url", cloud.url),
                           ("chat_model_override", "gpt-test-mini")):
            harness.invoke_in_page(driver, "config_set", {"key": key, "value": value})
        open_page(driver, "index")
        state = harness.wait_for("the cloud engine", lambda: (lambda e: e if e[0] == "ready" else None)(engine(driver)))
        host = cloud.url[len("http://"):-len("/v1")]
        assert state == ["ready", "Answers come from an OpenAI-compatible service at %s with the model gpt-test-mini."
                         % host, False], state
        harness.screenshot(driver, wid, os.path.join(artifacts, "index-cloud.png"))
        harness.no_problems(driver, "index")
        assert problems == [], problems
    finally:
        s.close()
        cloud.close()
    print("PASS")


if __name__ == "__main__":
    main()
