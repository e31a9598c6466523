#!/usr/bin/python3
"""The chat and settings pages in the real window under Xvfb with openbox,
with a scripted llama-server (streamed answers), a fake Brave Search, the
program's file launcher replaced by the recording fake
(kestro_desktop_seams), the stand-in default browser of the harness and a
vault of a two-page PDF and a memo holding a <script> element:

- answers: once the PIN is set on the settings page, a time-sensitive Search
  question grows piece by piece, then shows the document source
  "report.pdf, page 2" and the two web sources with their addresses, the web
  search last; the document opens at page 2 through the launcher, a web page
  in the default browser; thumbs up reaches the feedback command and
  Regenerate asks again (both counted in the learning figures); a direct
  answer ("what is 2 plus 2?") comes with no event at all;
- a tool that needs the user's consent is named in a notice under the
  answer, with its description; it does not run;
- hostile text: a web result titled like an <img> element and the memo's
  <script> element show as literal text; nothing under the answer carries an
  event-handler attribute or is a script;
- conversations: a second one of type "knowledge" is listed with its type;
  renamed, pinned (it moves first), archived (it moves to the archived list)
  and deleted, each seen after a reload; an answer finished while the page
  was away comes back through get_pending_response; read again after a
  reload, every answer of a conversation shows its own sources;
- settings: a wrong PIN shows the WRONG_PIN text with the attempts left;
  Lock takes the document sources away from the next answer, the vault page
  then shows "The vault is locked" (no passage, no topic) and the chat page
  says once per conversation that answers do not use the documents; Unlock
  on the vault page brings search and topics back, and on the settings
  page the document sources; web search switched off stores "off" and the next answer
  has no web source; a persona whose allowed tools are "[1]" is refused with
  the program's text; the PIN is in no page element after any call.

No page records a policy violation or a script error. Screenshots go to the
artifact folder.

    window_answers_test.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

TITLE = "KESTRO OS"
PIN = "739146"
HOSTILE_TITLE = "<img src=x onerror=window.pwned=7>"
# "what" is a word of the vault, so the spelling corrector leaves it alone.
SCRIPT_LINE = "Heliotrope memo, what to do: <script>window.pwned = 1</script> check the gasket."
ANSWER = "The **heliotrope gasket** on valve nine needs a replacement before winter, the report says."
WEB = [
    (HOSTILE_TITLE, "https://news.example.org/heliotrope",
     "Heliotrope gaskets are in the news again this week after a recall of valve seals. " * 3),
    ("Gasket bulletin", "https://valves.example.com/gaskets",
     "The latest bulletin about gaskets, valves and seals for the winter season of pumps. " * 3),
]


def make_vault(root):
    """A two-page PDF whose second page alone names the heliotrope gasket,
    and a memo that holds a <script> element."""
    docs = os.path.join(root, "docs")
    os.makedirs(docs)
    harness.write_report_pdf(os.path.join(docs, "report.pdf"))
    with open(os.path.join(docs, "memo.txt"), "w") as f:
        f.write(SCRIPT_LINE + "\n")
    return docs


TOOL_QUESTION = "Read the gasket file for me"
TOOL_CALL = 'Let me look.\n```tool\n{"id": "fs_read", "args": {"path": "gasket.txt"}}\n```'
TOOL_REFUSED = "I may not read that file without your consent."


def chat_answer(request):
    """The scripted model: the answer, quoting the memo when the prompt
    carried it (once as code, once as it stands); a tool call for
    TOOL_QUESTION, and after its result a refusal."""
    messages = request.get("messages") or []
    prompt = "\n".join(str(m.get("content")) for m in messages)
    asked = [m for m in messages if m.get("role") == "user"]
    if asked and TOOL_QUESTION in str(asked[-1].get("content")):
        return TOOL_REFUSED if messages[-1].get("role") == "tool" else TOOL_CALL
    if SCRIPT_LINE in prompt:
        return ANSWER + "\n\n```\n" + SCRIPT_LINE + "\n```\n\n" + SCRIPT_LINE
    return ANSWER


def plain_reply(system, user):
    return "[]" if "fact" in system.lower() else ""


def pin_nowhere(driver):
    found = driver.execute_script(
        "return [document.documentElement.outerHTML.includes(arguments[0]),"
        " [...document.querySelectorAll('input, textarea')].some(e => e.value.includes(arguments[0]))]", PIN)
    assert found == [False, False], found


# ------------------------------------------------------------------ chat

RECORDER = """
window.seen = {tokens: []};
if (!window.recording) {
  window.recording = true;
  window.kestro.on('chat-token', (p) => {
    const answers = document.querySelectorAll('.message.assistant');
    window.seen.tokens.push({q: p.q, source: answers[answers.length - 1].dataset.source});
  });
}
"""

LAST_ANSWER = """
const answers = document.querySelectorAll('.message.assistant');
const a = answers[answers.length - 1];
if (!a || a.dataset.state === 'streaming') return null;
return {state: a.dataset.state, by: a.dataset.completedBy, source: a.dataset.source,
        text: a.querySelector('.body').textContent, model: a.querySelector('.model').textContent,
        vault: [...a.querySelectorAll('.citation.vault')].map(c => [c.querySelector('.open-citation').textContent,
                                                                     c.dataset.path, c.dataset.page || null]),
        web: [...a.querySelectorAll('.citation.web')].map(c => [c.querySelector('.title').textContent,
                                                                 c.querySelector('.address').textContent]),
        kinds: [...a.querySelectorAll('.citation')].map(c => c.dataset.kind),
        session: document.getElementById('conversation').dataset.session, seen: window.seen};
"""


# With a search key, one web search may start every 3 seconds; the program
# runs with its pauses and quota windows divided by this scale (30 ms here),
# so no question waits for the quota.
CLOCK_SCALE = "100"


def ask(driver, text, timeout=90):
    """Asks `text` in the open conversation; answers LAST_ANSWER once it is
    done."""
    driver.execute_script(RECORDER)
    driver.execute_script("const q = document.getElementById('question'); q.value = arguments[0];"
                          "document.getElementById('ask').requestSubmit();", text)
    return harness.wait_for("the answer to " + text, lambda: driver.execute_script(LAST_ANSWER), timeout=timeout)


def new_conversation(driver, kind="chat"):
    before = driver.execute_script("return document.getElementById('conversation').dataset.session")
    driver.execute_script("document.getElementById('session-type').value = arguments[0];"
                          "document.getElementById('new-conversation').click()", kind)
    return harness.wait_for("a new conversation", lambda: driver.execute_script(
        "const s = document.getElementById('conversation').dataset.session; return s !== arguments[0] && s",
        before))


def check_answers(s, driver, wid, artifacts, docs, brave):
    harness.open_page(driver, "chat")
    got = ask(driver, "What is the latest news on the heliotrope gasket?")
    assert got["state"] == "done" and got["by"] in ("event", "command"), got
    tokens = got["seen"]["tokens"]
    assert len(tokens) >= 2 and all(t["q"] == got["session"] for t in tokens), tokens
    first = tokens[0]["source"]
    assert first and len(first) < len(got["source"]) and got["source"].startswith(first), (first, got["source"])
    assert got["source"].startswith(ANSWER), got["source"]
    report = os.path.join(docs, "report.pdf")
    assert ["report.pdf, page 2", report, "2"] in got["vault"], got["vault"]
    assert got["web"] == [[t, u] for t, u, _ in WEB], got["web"]
    assert got["kinds"][-1] == "web_query" and got["kinds"].count("web") == 2, got["kinds"]
    assert brave.searches and brave.searches[-1][1] == "brave-test-key", brave.searches

    # The document opens at its page; a web page in the default browser.
    driver.execute_script(
        "const answers = document.querySelectorAll('.message.assistant');"
        "const c = [...answers[answers.length - 1].querySelectorAll('.citation.vault')]"
        "  .find(c => c.dataset.path === arguments[0]); c.querySelector('.open-citation').click();", report)
    harness.wait_for("the opened document", lambda: harness.invoke_in_page(driver, "test_launcher_calls")["starts"])
    calls = harness.invoke_in_page(driver, "test_launcher_calls")
    assert calls["starts"] == [{"executable": "/usr/bin/evince", "args": ["--page-index=2", report]}], calls
    driver.execute_script(
        "const answers = document.querySelectorAll('.message.assistant');"
        "answers[answers.length - 1].querySelectorAll('.citation.web')[1].querySelector('.open-citation').click();")
    harness.wait_for("the default browser", s.opened_in_browser)
    assert s.opened_in_browser() == [WEB[1][1]], s.opened_in_browser()

    # Hostile text stays text: the web title, the memo's <script> element.
    assert WEB[0][0] in got["web"][0][0], got["web"]
    assert "<script>window.pwned = 1</script>" in got["text"], got["text"]
    found = driver.execute_script("""
const all = [...document.querySelectorAll('#conversation *')];
return {handlers: all.filter(e => [...e.attributes].some(a => a.name.toLowerCase().startsWith('on'))).length,
        scripts: document.querySelectorAll('#conversation script').length,
        images: document.querySelectorAll('#conversation img').length,
        pwned: window.pwned === undefined ? null : window.pwned};""")
    assert found == {"handlers": 0, "scripts": 0, "images": 0, "pwned": None}, found
    harness.screenshot(driver, wid, os.path.join(artifacts, "chat-answer.png"))

    # Thumbs up reaches the feedback command (without an embedding server it
    # says so, and the buttons stay where they were); Regenerate asks the
    # same question again.
    buttons_at = ("const answers = document.querySelectorAll('.message.assistant');"
                  "return [...answers[answers.length - 1].querySelectorAll('.answer-foot button')]"
                  ".map(b => [b.offsetLeft, b.offsetTop]);")
    before = driver.execute_script(buttons_at)
    driver.execute_script("const answers = document.querySelectorAll('.message.assistant');"
                          "answers[answers.length - 1].querySelector('.thumb-up').click();")
    said = harness.wait_for("the feedback's answer", lambda: driver.execute_script(
        "const answers = document.querySelectorAll('.message.assistant');"
        "const s = answers[answers.length - 1].querySelector('.feedback-status');"
        "return s.dataset.state === 'sent' || s.dataset.state === 'error' ? s.textContent : null"))
    assert said == "Ollama unavailable \u2014 cannot embed feedback query", said
    after = driver.execute_script(buttons_at)
    assert after == before and len(before) == 3, (before, after)
    count = driver.execute_script("return document.querySelectorAll('.message.assistant').length")
    driver.execute_script("const answers = document.querySelectorAll('.message.assistant');"
                          "answers[answers.length - 1].querySelector('.regenerate').click();")
    harness.wait_for("the answer asked again", lambda: driver.execute_script(
        "const answers = document.querySelectorAll('.message.assistant');"
        "const users = document.querySelectorAll('.message.user');"
        "return answers.length === arguments[0] + 1 && answers[arguments[0]].dataset.state === 'done'"
        " && users[users.length - 1].textContent === arguments[1]", count,
        "What is the latest news on the heliotrope gasket?"), timeout=60)

    # A tool that needs consent is named in a notice; nothing runs.
    got = ask(driver, TOOL_QUESTION)
    assert got["state"] == "done" and got["source"] == TOOL_REFUSED, got
    notices = driver.execute_script(
        "const answers = document.querySelectorAll('.message.assistant');"
        "return [...answers[answers.length - 1].querySelectorAll('.tool-notice')]"
        ".map(n => [n.dataset.tool, n.querySelector('.description').textContent])")
    assert notices == [["fs_read", "Read a file from the vault-sandboxed filesystem."]], notices

    # A direct answer: no event, the command's answer alone.
    got = ask(driver, "what is 2 plus 2?")
    assert got["state"] == "done" and got["by"] == "command", got
    assert got["text"].strip() == "The answer is 4." and got["seen"]["tokens"] == [], got
    harness.no_problems(driver, "chat")


# ------------------------------------------------------------------ conversations

def sessions(driver, archived=False):
    return driver.execute_script(
        "return [...document.querySelectorAll(arguments[0] + ' li.session')].map(li => [li.dataset.session,"
        " li.querySelector('.title') && li.querySelector('.title').textContent, li.dataset.type || null,"
        " li.dataset.pinned === 'true'])",
        "#archived-list" if archived else "#session-list")


def reload_chat(driver):
    driver.refresh()
    harness.wait_for("the chat page again", lambda: driver.execute_script(
        "return document.readyState === 'complete' && document.body.dataset.loaded === 'true'"))


def session_button(driver, session, selector, archived=False):
    driver.execute_script(
        "[...document.querySelectorAll(arguments[2] + ' li.session')].find(li => li.dataset.session === arguments[0])"
        ".querySelector(arguments[1]).click()", session, selector, "#archived-list" if archived else "#session-list")


def check_conversations(s, driver, wid, artifacts, llama):
    harness.open_page(driver, "chat")
    first = driver.execute_script("return document.getElementById('conversation').dataset.session")
    knowledge = new_conversation(driver, "knowledge")
    got = ask(driver, "Tell me about valve nine")
    assert got["state"] == "done" and got["session"] == knowledge, got
    listed = harness.wait_for("both conversations listed", lambda: (lambda x: x if len(x) == 2 else None)(
        sessions(driver)))
    assert [knowledge, "Tell me about valve nine", "knowledge", False] in listed, listed
    assert any(x[0] == first for x in listed), listed

    # Renamed: the name stays after a reload.
    session_button(driver, knowledge, ".rename-button")
    driver.execute_script("const f = document.querySelector('#session-list form.rename');"
                          "f.querySelector('input').value = 'Gasket notes'; f.requestSubmit();")
    harness.wait_for("the name", lambda: [knowledge, "Gasket notes", "knowledge", False] in sessions(driver))
    reload_chat(driver)
    harness.wait_for("the new name", lambda: [knowledge, "Gasket notes", "knowledge", False] in sessions(driver))

    # Pinning the conversation listed second moves it first, also after a
    # reload (which one is second depends only on the seconds of their last
    # messages).
    listed = sessions(driver)
    pinned = listed[1]
    session_button(driver, pinned[0], ".pin")
    harness.wait_for("the pin", lambda: sessions(driver)[0][0] == pinned[0] and sessions(driver)[0][3])
    reload_chat(driver)
    harness.wait_for("the pinned conversation first",
                     lambda: sessions(driver)[0] == pinned[:3] + [True])
    harness.screenshot(driver, wid, os.path.join(artifacts, "chat-sessions.png"))

    # Archived: in the archived list only, also after a reload.
    session_button(driver, knowledge, ".archive")
    harness.wait_for("the archiving", lambda: sessions(driver, True))
    reload_chat(driver)
    harness.wait_for("the archived conversation", lambda: [x[0] for x in sessions(driver, True)] == [knowledge]
                     and knowledge not in [x[0] for x in sessions(driver)])

    # Deleted after a confirmation: in neither list.
    session_button(driver, knowledge, ".delete", archived=True)
    text = driver.execute_script("return document.getElementById('confirm-text').textContent")
    assert "Gasket notes" in text, text
    driver.find_element("id", "confirm-yes").click()
    harness.wait_for("the deletion", lambda: sessions(driver, True) == [])
    reload_chat(driver)
    harness.wait_for("the deleted conversation gone", lambda: sessions(driver, True) == []
                     and knowledge not in [x[0] for x in sessions(driver)])
    assert json.loads(s.invoke("load_session", json.dumps({"sessionId": knowledge})).stdout) == []

    # An answer finished while the page was away comes back with its sources.
    driver.execute_script("[...document.querySelectorAll('#session-list li.session')]"
                          ".find(li => li.dataset.session === arguments[0]).querySelector('.session-open').click()",
                          first)
    harness.wait_for("the first conversation", lambda: driver.execute_script(
        "return document.getElementById('conversation').dataset.session === arguments[0]"
        " && document.getElementById('conversation').dataset.state === 'loaded'", first))
    rows = lambda: json.loads(s.invoke("load_session", json.dumps({"sessionId": first})).stdout)  # noqa: E731
    before = len(rows())
    llama.hold.clear()
    driver.execute_script(RECORDER)
    # Half of the question's keywords or more are in the report's passage:
    # the passage found by its words alone is kept.
    driver.execute_script("const q = document.getElementById('question');"
                          "q.value = 'Heliotrope gasket: latest news?';"
                          "document.getElementById('ask').requestSubmit();")
    harness.wait_for("the answer growing", lambda: driver.execute_script("return window.seen.tokens.length") > 0)
    harness.open_page(driver, "settings")
    llama.hold.set()
    harness.wait_for("the stored answer", lambda: len(rows()) == before + 2, timeout=60)
    harness.open_page(driver, "chat")
    got = harness.wait_for("the restored answer", lambda: driver.execute_script(LAST_ANSWER))
    assert got["session"] == first and got["by"] == "pending" and got["state"] == "done", got
    assert got["source"].startswith(ANSWER) and got["vault"], got
    assert len(got["web"]) == 2, got

    # Read again from the stored rows (as after a restart), every answer
    # shows its own sources, not only the newest.
    reload_chat(driver)
    harness.wait_for("the first conversation again", lambda: driver.execute_script(
        "return document.getElementById('conversation').dataset.session === arguments[0]"
        " && document.getElementById('conversation').dataset.state === 'loaded'", first))
    shown = driver.execute_script(
        "return [...document.querySelectorAll('.message.assistant')].map(a => ["
        " [...a.querySelectorAll('.citation.vault')].map(c => c.dataset.path),"
        " a.querySelectorAll('.citation.web').length,"
        " a.querySelectorAll('.citation.web-query').length])")
    report = os.path.join(s.root, "docs", "report.pdf")
    # The first question, its regeneration and the one answered while away.
    with_report = [a for a in shown if report in a[0]]
    assert len(with_report) == 3 and all(a[1] == 2 and a[2] == 1 for a in with_report), shown
    harness.no_problems(driver, "chat")


# ------------------------------------------------------------------ settings

def pin_call(driver, button, pin):
    driver.execute_script("document.getElementById('pin-status').dataset.state = 'sent';"
                          "document.getElementById('pin').value = arguments[0];"
                          "document.getElementById('pin-confirm').value = arguments[0];"
                          "document.getElementById(arguments[1]).click();", pin, button)
    state = harness.wait_for("the PIN's answer", lambda: driver.execute_script(
        "const s = document.getElementById('pin-status').dataset.state;"
        "return s === 'done' || s === 'error' ? s : null"))
    pin_nowhere(driver)
    return state, driver.execute_script("return document.getElementById('pin-status').textContent")


def set_pin_and_key(driver, wid, artifacts):
    harness.open_page(driver, "settings")
    assert driver.execute_script("return document.getElementById('pin-state').dataset.hasPin") == "false"
    assert pin_call(driver, "pin-set", PIN) == ("done", "The PIN is set and the vault is open.")
    driver.execute_script("document.getElementById('search-key').value = 'brave-test-key';"
                          "document.querySelector('#search-key-form button').click();")
    harness.wait_for("the key stored", lambda: driver.execute_script(
        "return document.getElementById('search-key-status').dataset.state") == "saved")
    assert "brave-test-key" not in driver.execute_script("return document.documentElement.outerHTML")
    assert driver.execute_script("return document.getElementById('web-search').checked") is True
    harness.no_problems(driver, "settings")


def check_settings(s, driver, wid, artifacts):
    harness.open_page(driver, "settings")
    state, text = pin_call(driver, "pin-unlock", "0000")
    # The count is said once, on the attempts line; the program's text is the tooltip.
    assert state == "error" and text == "Wrong PIN.", text
    assert driver.execute_script("return document.getElementById('pin-status').title") \
        == "WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout."
    harness.wait_for("the attempts left", lambda: driver.execute_script(
        "return document.getElementById('pin-attempts').dataset.remaining") == "4")
    assert pin_call(driver, "pin-lock", "") == ("done", "The vault is locked.")

    # Locked, the vault page shows no document: it says the vault is locked
    # and offers to unlock it.
    harness.open_page(driver, "vault")
    harness.wait_for("the locked vault", lambda: driver.execute_script(
        "return !document.getElementById('vault-locked').hidden"
        " && document.getElementById('topics').dataset.state === 'locked'"))
    assert driver.execute_script("return document.querySelector('#vault-locked h2').textContent") == \
        "The vault is locked"
    driver.execute_script("document.getElementById('query').value = 'heliotrope gasket';"
                          "document.getElementById('search').requestSubmit();")
    harness.wait_for("the search refused", lambda: driver.execute_script(
        "return document.getElementById('search-status').dataset.state") == "locked")
    assert driver.execute_script("return document.querySelectorAll('#results li').length") == 0
    assert "VAULT_LOCKED" not in driver.execute_script("return document.body.textContent")
    harness.screenshot(driver, wid, os.path.join(artifacts, "vault-locked.png"))

    # In chat the first answer of a conversation says once that the
    # documents are not used.
    harness.open_page(driver, "chat")
    new_conversation(driver)
    got = ask(driver, "What is the current state of the heliotrope gasket?")
    assert got["state"] == "done" and got["vault"] == [], got
    assert len(got["web"]) == 2, got
    got = ask(driver, "What is the current price of a heliotrope gasket?")
    assert got["state"] == "done" and got["vault"] == [], got
    notices = driver.execute_script(
        "return [...document.querySelectorAll('#conversation .notice.vault-locked')].map(n => n.textContent)")
    assert notices == ["The vault is locked: answers do not use your documents until you unlock it"
                       " (Vault page or Settings \u2192 Vault PIN)."], notices
    assert driver.execute_script(
        "const n = document.querySelector('#conversation .notice.vault-locked');"
        "return n.nextElementSibling === document.querySelector('.message.assistant')")

    # Unlocked from the vault page, search and topics answer again.
    harness.open_page(driver, "vault")
    harness.wait_for("the locked vault", lambda: driver.execute_script(
        "return !document.getElementById('vault-locked').hidden"))
    driver.execute_script("document.getElementById('unlock-pin').value = arguments[0];"
                          "document.getElementById('unlock-form').requestSubmit();", PIN)
    harness.wait_for("the open vault", lambda: driver.execute_script(
        "return document.getElementById('vault-locked').hidden"
        " && document.getElementById('topics').dataset.state === 'answered'"))
    pin_nowhere(driver)
    driver.execute_script("document.getElementById('query').value = 'heliotrope gasket';"
                          "document.getElementById('search').requestSubmit();")
    # Searching is let through again (without an embedder here, the search
    # itself then answers its own error, no longer the lock's).
    state = harness.wait_for("the search's answer", lambda: driver.execute_script(
        "const s = document.getElementById('search-status').dataset.state;"
        "return s === 'answered' || s === 'error' ? s : null"))
    assert "locked" not in driver.execute_script("return document.getElementById('search-status').textContent"), \
        state
    harness.no_problems(driver, "vault")

    harness.open_page(driver, "settings")
    assert pin_call(driver, "pin-unlock", PIN) == ("done", "The vault is open.")
    harness.wait_for("the attempts reset", lambda: driver.execute_script(
        "return document.getElementById('pin-attempts').dataset.remaining") == "5")
    driver.execute_script("document.getElementById('web-search').click()")
    harness.wait_for("web search off", lambda: driver.execute_script(
        "return document.getElementById('web-search-status').dataset.state") == "off")
    assert json.loads(s.invoke("config_get", json.dumps({"key": "web_search"})).stdout) == "off"

    harness.open_page(driver, "chat")
    new_conversation(driver)
    got = ask(driver, "What is today's news on the heliotrope gasket?")
    assert got["state"] == "done" and got["vault"] and got["web"] == [], got
    assert "web_query" not in got["kinds"], got["kinds"]

    # The learning figures count the thumbs up and the regeneration.
    harness.open_page(driver, "settings")
    figures = driver.execute_script(
        "return Object.fromEntries([...document.querySelectorAll('#learning-metrics dd')]"
        ".map(d => [d.dataset.fact, d.textContent]))")
    assert figures["Thumbs up"] == "1" and figures["Answers asked again"] == "1", figures
    assert figures["Thumbs up of all thumbs"] == "100 %", figures

    # A persona whose tool list is not a list of names.
    driver.execute_script(
        "document.getElementById('persona-name').value = 'Clerk';"
        "document.getElementById('persona-prompt').value = 'You keep the records.';"
        "document.getElementById('persona-tools').value = '[1]';"
        "document.getElementById('persona-save').click();")
    harness.wait_for("the refusal", lambda: driver.execute_script(
        "return document.getElementById('persona-status').dataset.state") == "error")
    text = driver.execute_script("return document.getElementById('persona-status').textContent")
    assert text == "allowed_tools must be a JSON array of tool ID strings.", text
    assert json.loads(s.invoke("overlay_list").stdout) == []
    driver.execute_script(
        "document.getElementById('persona-tools').value = '[\"web_search\"]';"
        "document.getElementById('persona-save').click();")
    harness.wait_for("the persona", lambda: driver.execute_script(
        "return document.querySelectorAll('#personas li.persona').length") == 1)
    pin_nowhere(driver)
    driver.execute_script("document.querySelector('main').scrollTop = 0")
    harness.screenshot(driver, wid, os.path.join(artifacts, "settings.png"))
    driver.execute_script("document.getElementById('vault-pin').scrollIntoView()")
    harness.screenshot(driver, wid, os.path.join(artifacts, "settings-pin.png"))
    harness.no_problems(driver, "settings")


def main():
    program, artifacts = sys.argv[1:3]
    harness.require_tools("xvfb-run", "openbox", "wmctrl", "xdotool", "import", harness.DRIVER)
    s = harness.Session(program, artifacts)
    llama = harness.FakeLlamaServer(chat_answer, plain_reply)
    brave = harness.FakeBrave(WEB)
    try:
        os.environ.update({"LLAMA_SERVER_URL": llama.url, "LLAMA_SERVER_HOST": llama.url,
                           "KESTRO_BRAVE_SEARCH_URL": brave.url, "KESTRO_TEST_CLOCK_SCALE": CLOCK_SCALE,
                           # No Ollama: nothing is pulled or started, no embedding.
                           "OLLAMA_HOST": "http://127.0.0.1:9"})
        docs = make_vault(s.root)
        s.start_window_manager()
        driver = s.start_program()
        wid = harness.wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], capture_output=True,
            text=True).stdout.split())[0]
        indexed = s.run_program("invoke", "vault_index_folder", json.dumps({"path": docs}), timeout=120)
        assert indexed.returncode == 0 and json.loads(indexed.stdout)["queued"] == 2, indexed
        set_pin_and_key(driver, wid, artifacts)
        check_answers(s, driver, wid, artifacts, docs, brave)
        check_conversations(s, driver, wid, artifacts, llama)
        check_settings(s, driver, wid, artifacts)
    finally:
        s.close()
        llama.close()
        brave.close()
    print("PASS")


if __name__ == "__main__":
    main()
