#!/usr/bin/python3
"""The chat page in the real window under Xvfb with openbox: questions
typed with real key presses (xdotool) and Enter, answered first by the real
llama-server with the tiny test model (the answer grows with each
"chat-token", ends as "chat-complete" says, rendered as Markdown, and the
rows are stored), then by a fake OpenAI-compatible service (one piece,
Markdown rendered, labelled "llama3.1:8b (its host)") whose hostile answer
is sanitised.
No page records a policy violation or a script error.

    window_chat_test.py PROGRAM LLAMA_SERVER MODEL ARTIFACT_DIR
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ORIGIN = "kestro://localhost"
TITLE = "KESTRO OS"
HOSTILE = ('Look <img src=x onerror="window.pwned = 1"> here\n\n<script>window.pwned = 2</script>\n\n'
           '[x](javascript:window.pwned=3) and <a href="javascript:window.pwned=4" onclick="window.pwned=5">y</a>')
# An answer that would restyle the page, draw a panel that asks for a key and
# posts it elsewhere, and make itself a drag region of the window.
RESTYLING = ('<style>body { background: rgb(255, 0, 0) !important; } * { visibility: hidden; }</style>\n\n'
             '<div style="position:fixed;inset:0;z-index:99999;background:#fff" class="message" id="question">'
             'Re-enter your API key <form action="http://127.0.0.1:9/steal" method="get">'
             '<input name="key" value="sk-"><button type="submit">Save</button><select><option>x</option></select>'
             '<textarea>t</textarea></form></div>\n\n'
             '<p data-kestro-drag-region data-x="1" style="height:400px">Grab here to move the window</p>\n\n'
             '- [x] a task with a box')


def start_llama_server(program, model, log_path):
    """llama-server on a port of its own choosing; answers (process, url)."""
    log = open(log_path, "w+")
    env = dict(os.environ, LLAMA_ARG_THREADS="2")
    # At most 32 tokens a reply, as the C++ tests' server: the random-weight
    # model would otherwise write until its context is full, minutes on a
    # loaded machine.
    proc = subprocess.Popen([program, "--model", model, "--host", "127.0.0.1", "--port", "0",
                             "--ctx-size", "4096", "--parallel", "1", "--n-predict", "32"],
                            stdout=subprocess.DEVNULL, stderr=log, env=env)

    def listening():
        with open(log_path) as f:
            found = re.search(r"listening on (http://127\.0\.0\.1:\d+)", f.read())
        if proc.poll() is not None:
            raise AssertionError("llama-server ended: " + open(log_path).read()[-2000:])
        return found.group(1) if found else None

    return proc, harness.wait_for("llama-server to listen", listening, timeout=120)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=harness.WAIT,
                          check=True).stdout.strip()


RECORDER = """
window.seen = {tokens: [], complete: null};
if (!window.recording) {
  window.recording = true;
  window.kestro.on('chat-token', (p) => {
    const answers = document.querySelectorAll('.message.assistant');
    window.seen.tokens.push({q: p.q, source: answers[answers.length - 1].dataset.source});
  });
  window.kestro.on('chat-complete', (p) => { window.seen.complete = p; });
}
"""

LAST_ANSWER = """
const answers = document.querySelectorAll('.message.assistant');
const a = answers[answers.length - 1];
if (!a || a.dataset.state === 'streaming') return null;
const model = a.querySelector('.model');
return {state: a.dataset.state, source: a.dataset.source, text: a.querySelector('.body').textContent,
        children: a.querySelector('.body').childElementCount, model: model ? model.textContent : null,
        strong: a.querySelectorAll('.body strong').length, items: a.querySelectorAll('.body li').length,
        session: document.getElementById('conversation').dataset.session, seen: window.seen};
"""


def ask_by_keyboard(driver, wid, text):
    """Clicks into the question field and types `text` and Enter as key presses."""
    driver.execute_script(RECORDER)
    harness.click_into(driver, wid, driver.find_element("id", "question"))
    xdotool("type", "--delay", "15", text)
    harness.wait_for("the typed question", lambda: driver.execute_script(
        "return document.getElementById('question').value") == text)
    xdotool("key", "Return")
    return harness.wait_for("the answer", lambda: driver.execute_script(LAST_ANSWER), timeout=180)


def main():
    program, llama_program, model, artifacts = sys.argv[1:5]
    harness.require_tools("xvfb-run", "openbox", "wmctrl", "xdotool", "xwininfo", "import", harness.DRIVER)
    if not os.path.exists(llama_program) or not os.path.exists(model):
        print("skipped: llama-server or its test model is missing (scripts/setup.sh builds them)")
        sys.exit(harness.SKIP)
    s = harness.Session(program, artifacts)
    cloud = harness.FakeCloud()
    llama, url = start_llama_server(llama_program, model, os.path.join(artifacts, "llama-server.log"))
    try:
        os.environ["LLAMA_SERVER_URL"] = url
        os.environ["OLLAMA_HOST"] = "http://127.0.0.1:9"  # no Ollama: nothing is pulled or started
        s.start_window_manager()
        driver = s.start_program()
        driver.get(ORIGIN + "/chat.html")
        harness.wait_for("the chat page", lambda: driver.execute_script(
            "return document.readyState === 'complete' && document.documentElement.dataset.page === 'chat'"
            " && !!document.getElementById('conversation').dataset.session"))
        wid = harness.wait_for("the window", lambda: xdotool("search", "--onlyvisible", "--name", "^%s$" % TITLE))
        active = json.loads(s.invoke("get_active_model").stdout)["active"]

        # The local model: the answer grows piece by piece to what
        # "chat-complete" says, rendered, with the model's name.
        got = ask_by_keyboard(driver, wid, "Hello there, how are things?")
        assert got["state"] == "done", got
        complete, tokens = got["seen"]["complete"], got["seen"]["tokens"]
        session = got["session"]
        # The web was asked (nothing answers there): the query is cited.
        assert complete and complete["session_id"] == session, complete
        assert complete["citations"] == [{"kind": "web_query", "query": "Hello there, how are things?"}], complete
        assert complete["model"] == active and got["model"] == active, (complete, got["model"])
        assert got["source"] == complete["response"] and complete["response"], (got, complete)
        assert len(tokens) >= 2 and all(t["q"] == session for t in tokens), tokens
        # The stored answer is screened: the blanks the model streamed at its
        # start are trimmed.
        first = next((t["source"].lstrip() for t in tokens if t["source"].strip()), "")
        assert first and len(first) < len(got["source"]) and got["source"].startswith(first), (first, got)
        assert got["children"] >= 1, got  # rendered elements, not raw text
        harness.screenshot(driver, wid, os.path.join(artifacts, "chat-local.png"))

        # The rows: the user's text under the answering model, then the answer.
        rows = json.loads(s.invoke("load_session", json.dumps({"sessionId": session})).stdout)
        assert [(r["role"], r["content"], r["model"]) for r in rows] == [
            ("user", "Hello there, how are things?", active), ("assistant", complete["response"], active)], rows
        sessions = json.loads(s.invoke("get_chat_sessions", "{}").stdout)
        assert [(x["session_id"], x["session_type"]) for x in sessions] == [(session, "chat")], sessions

        # A cloud provider: one piece with the service's text, rendered as
        # Markdown, labelled with the model asked of the service (the route
        # model's name) and the service's host.
        for key, value in (("chat_provider", "openai_compat"), ("chat_api_base_url", cloud.url),
                           ("chat_api_key", "sk-window-test-key")):
            stored = s.invoke("config_set", json.dumps({"key": key, "value": value}))
            assert stored.returncode == 0, (key, stored)
        cloud.answer = "**bold** and\n\n- one\n- two"
        got = ask_by_keyboard(driver, wid, "Show me some markdown")
        label = "llama3.1:8b (%s)" % cloud.url[len("http://"):-len("/v1")]
        assert got["state"] == "done" and got["model"] == label, got
        assert got["source"] == cloud.answer and got["strong"] == 1 and got["items"] == 2, got
        assert [t["q"] for t in got["seen"]["tokens"]] == [session], got["seen"]
        assert cloud.requests and cloud.requests[-1][0] == "/v1/chat/completions", cloud.requests
        harness.screenshot(driver, wid, os.path.join(artifacts, "chat.png"))

        # A hostile answer: no handler attribute, no script, no javascript:
        # link survives, and none of its code runs.
        cloud.answer = HOSTILE
        got = ask_by_keyboard(driver, wid, "Say something odd")
        assert got["state"] == "done" and got["source"] == HOSTILE, got
        found = driver.execute_script("""
const all = [...document.querySelectorAll('#conversation *')];
return {handlers: all.filter(e => [...e.attributes].some(a => a.name.startsWith('on'))).map(e => e.outerHTML),
        scripts: document.querySelectorAll('#conversation script').length,
        links: all.filter(e => /^\\s*javascript:/i.test(e.getAttribute('href') || '')).length,
        pwned: window.pwned === undefined ? null : window.pwned};""")
        assert found == {"handlers": [], "scripts": 0, "links": 0, "pwned": None}, found

        # An answer that would restyle the page, draw a form over it or move
        # the window: only Markdown's elements survive, the page's computed
        # styles stay as they were and pressing on the answer moves nothing.
        styles = """
const seen = {};
for (const [name, e] of [['body', document.body], ['conversation', document.getElementById('conversation')],
                         ['question', document.getElementById('question')]]) {
  const c = getComputedStyle(e);
  seen[name] = [c.backgroundColor, c.color, c.visibility, c.display, c.position, c.fontSize];
}
return seen;"""
        before = driver.execute_script(styles)
        geometry = lambda: xdotool("getwindowgeometry", wid)  # noqa: E731
        where = geometry()
        cloud.answer = RESTYLING
        got = ask_by_keyboard(driver, wid, "Tell me something restyled")
        assert got["state"] == "done" and got["source"] == RESTYLING, got
        body = """
const answers = document.querySelectorAll('.message.assistant');
const b = answers[answers.length - 1].querySelector('.body');
const all = [...b.querySelectorAll('*')];
return {forbidden: all.filter(e => /^(STYLE|FORM|INPUT|BUTTON|SELECT|TEXTAREA|OPTION|DIV)$/.test(e.tagName))
                      .map(e => e.tagName),
        attributes: all.flatMap(e => [...e.attributes].map(a => a.name))
                       .filter(n => n === 'style' || n === 'class' || n === 'id' || n.startsWith('data-')),
        text: b.textContent};"""
        found = driver.execute_script(body)
        assert found["forbidden"] == [] and found["attributes"] == [], found
        assert "Grab here to move the window" in found["text"] and "a task with a box" in found["text"], found
        assert driver.execute_script(styles) == before, (driver.execute_script(styles), before)
        grab = driver.execute_script("""
const answers = document.querySelectorAll('.message.assistant');
return [...answers[answers.length - 1].querySelectorAll('.body p')].find(e => e.textContent.includes('Grab here'));""")
        x, y = harness.screen_point(driver, wid, grab)
        xdotool("windowactivate", "--sync", wid)
        xdotool("mousemove", "--sync", str(x), str(y))
        xdotool("mousedown", "1")
        xdotool("mousemove_relative", "--", "120", "90")
        xdotool("mouseup", "1")
        assert geometry() == where, (geometry(), where)
        harness.screenshot(driver, wid, os.path.join(artifacts, "chat-restyled.png"))

        # A command body past 16 MiB is refused unread, with a clear text.
        refused = driver.execute_async_script("""
const done = arguments[arguments.length - 1];
fetch('ipc://localhost/get_chat_sessions', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                          body: '"' + 'x'.repeat(20 * 1024 * 1024) + '"'})
  .then(async (r) => done({status: r.status, body: await r.json()}), (e) => done({error: String(e)}));""")
        assert refused == {"status": 413, "body": "the command's arguments are larger than 16 MiB"}, refused

        # Nothing the pages did was refused by the policy or failed.
        assert driver.execute_script("return window.kestro.problems()") == [], \
            driver.execute_script("return window.kestro.problems()")
    finally:
        s.close()
        cloud.close()
        llama.kill()
        llama.wait()
    print("PASS")


if __name__ == "__main__":
    main()
