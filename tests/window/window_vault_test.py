#!/usr/bin/python3
"""The vault and tasks pages in the real window under Xvfb with openbox,
the program's folder dialog and file launcher replaced by the recording
fakes (kestro_desktop_seams), the fixture embedding model and a private
home:

- vault: both pages empty first; "Add folder…" answered with a folder of a
  two-page text PDF, a DOCX and a scanned page shows the run's progress and
  then 3 documents in the folder's count, while a second click during the
  run is refused; a word only the DOCX holds finds it with its passage
  marked; "Open" on a PDF hit reaches the launcher with the file and its
  page; a file and folder named like HTML with a <script> inside show as
  literal text; removing the first folder is cancelled once (nothing
  changes), then confirmed (its documents leave search, the count goes);
- tasks: a task made by `invoke task_create` appears without a reload,
  pausing it from the page shows "Paused" and `invoke task_get` agrees, a
  dead-lettered task shows its reason in words (its code in the tooltip)
  and what to do next.

No page records a policy violation or a script error. Screenshots go to the
artifact folder.

    window_vault_test.py PROGRAM SCANNED_PDF MODEL_DIR ARTIFACT_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

TITLE = "KESTRO OS"
HOSTILE = "<img src=x onerror=alert(1)>"
SCRIPT_TEXT = "Beware of <script>window.pwned = 1</script> in the sandwort notes."


def make_docx(path, text):
    main = "word/document.xml"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"><Default Extension="rels" ContentType="application/'
                   'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType='
                   '"application/xml"/><Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
                   'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr(main,
                   '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/'
                   'wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>%s</w:t></w:r></w:p><w:sectPr/></w:body>'
                   '</w:document>' % text)


def make_folders(root, scanned):
    """The test folder (a two-page text PDF whose second page alone names
    "heliotrope", a DOCX that alone names "quillwort", a scanned page) and
    the hostile folder."""
    docs = os.path.join(root, "docs")
    os.makedirs(docs)
    harness.write_report_pdf(os.path.join(docs, "report.pdf"))
    make_docx(os.path.join(docs, "notes.docx"),
              "The quillwort grows in shallow water near the lake shore, the survey notes say.")
    shutil.copyfile(scanned, os.path.join(docs, "scan.pdf"))
    hostile = os.path.join(root, HOSTILE)
    os.makedirs(hostile)
    with open(os.path.join(hostile, HOSTILE + ".txt"), "w") as f:
        f.write(SCRIPT_TEXT + "\n")
    return docs, hostile


def open_page(driver, name):
    harness.open_page(driver, name)
    driver.execute_script("document.body.dataset.sameLoad = 'yes'")


def folder_rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#folders li.folder')].map(li =>"
        " [li.dataset.folder, li.querySelector('.path').textContent, Number(li.dataset.count)])")


def search(driver, query):
    """Searches from the page; answers its hits as [name, page, passage,
    marked words, path]."""
    driver.execute_script("document.getElementById('search-status').dataset.state = 'sent';"
                          "document.getElementById('query').value = arguments[0];"
                          "document.getElementById('search-button').click();", query)
    state = harness.wait_for("the search's answer", lambda: driver.execute_script(
        "const s = document.getElementById('search-status').dataset.state;"
        "return s === 'answered' || s === 'error' ? s : null"))
    assert state == "answered", driver.execute_script("return document.getElementById('search-status').textContent")
    return driver.execute_script("""
return [...document.querySelectorAll('#results li.hit')].map(li => [
  li.querySelector('.name').textContent, li.dataset.page === undefined ? null : Number(li.dataset.page),
  li.querySelector('.passage').textContent,
  [...li.querySelectorAll('.passage mark')].map(m => m.textContent.toLowerCase()), li.dataset.path]);""")


def unsafe_elements(driver, selector):
    return driver.execute_script("""
const all = [...document.querySelectorAll(arguments[0] + ' *')];
return {handlers: all.filter(e => [...e.attributes].some(a => a.name.toLowerCase().startsWith('on'))).length,
        scripts: document.querySelectorAll(arguments[0] + ' script').length,
        images: document.querySelectorAll(arguments[0] + ' img').length,
        pwned: window.pwned === undefined ? null : window.pwned};""", selector)


def check_empty(driver, wid, artifacts):
    open_page(driver, "vault")
    empty = driver.execute_script("return document.querySelector('#folders li.empty').textContent")
    assert empty == "No folders yet. Add a folder to index its documents.", empty
    harness.screenshot(driver, wid, os.path.join(artifacts, "vault-empty.png"))
    harness.no_problems(driver, "vault")
    open_page(driver, "tasks")
    empty = driver.execute_script("return document.querySelector('#tasks li.empty').textContent")
    assert empty.startswith("No tasks yet."), empty
    harness.screenshot(driver, wid, os.path.join(artifacts, "tasks-empty.png"))
    harness.no_problems(driver, "tasks")


def check_vault(s, driver, wid, artifacts, docs, hostile):
    open_page(driver, "vault")
    driver.execute_script("window.seen = []; window.kestro.on('vault-indexing', (p) => window.seen.push(p));")

    # Add folder…: the dialog answers the test folder; a second click while
    # the run goes on is refused.
    harness.invoke_in_page(driver, "test_dialog_answer", {"path": docs})
    driver.execute_script("const b = document.getElementById('add-folder'); b.click(); b.click();")
    refused = driver.execute_script("const e = document.getElementById('folder-status');"
                                    "return [e.dataset.state, e.textContent]")
    assert refused[0] == "refused" and "still going on" in refused[1], refused
    harness.wait_for("the run's end", lambda: driver.execute_script(
        "return document.getElementById('indexing-status').dataset.state === 'done'"), timeout=120)
    seen = driver.execute_script("return window.seen")
    progress = [p for p in seen if not p["done"]]
    final = [p for p in seen if p["done"]]
    assert len(progress) == 3 and [p["queued"] for p in progress] == [1, 2, 3], seen
    assert len(final) == 1 and final[0]["queued"] == 3 and final[0]["failed"] == [], final
    assert final[0]["ocr_queued"] == 1, final
    counts = driver.execute_script(
        "return ['seen', 'indexed', 'skipped', 'failed'].map(n => document.getElementById('count-' + n).textContent)")
    assert counts == ["3", "3", "0", "0"], counts
    harness.wait_for("3 documents in the folder", lambda: folder_rows(driver) == [[docs, docs, 3]])

    # A word only the DOCX holds.
    hits = search(driver, "quillwort")
    docx = [h for h in hits if h[0] == "notes.docx"]
    assert docx and "quillwort grows in shallow water" in docx[0][2] and docx[0][3] == ["quillwort"], hits
    assert all("quillwort" not in h[2].lower() for h in hits if h[0] != "notes.docx"), hits

    # Open on a PDF hit: the launcher gets the PDF application with the page.
    hits = search(driver, "heliotrope gasket")
    pdf = [i for i, h in enumerate(hits) if h[0] == "report.pdf" and "heliotrope" in h[2]]
    assert pdf, hits
    hit = hits[pdf[0]]
    assert hit[1] == 2 and "heliotrope" in hit[3] and hit[4] == os.path.join(docs, "report.pdf"), hit
    driver.execute_script("document.querySelectorAll('#results li.hit')[arguments[0]].querySelector('.open').click()",
                          pdf[0])
    harness.wait_for("the opened file", lambda: driver.execute_script(
        "return document.querySelectorAll('#results li.hit')[arguments[0]].querySelector('.open-status')"
        ".dataset.state === 'opened'", pdf[0]))
    calls = harness.invoke_in_page(driver, "test_launcher_calls")
    assert calls["starts"] == [{"executable": "/usr/bin/evince",
                                "args": ["--page-index=2", os.path.join(docs, "report.pdf")]}], calls

    # A file and a folder named like HTML, a passage holding a script.
    harness.invoke_in_page(driver, "test_dialog_answer", {"path": hostile})
    driver.execute_script("document.getElementById('add-folder').click()")
    harness.wait_for("the second run's end", lambda: driver.execute_script(
        "return document.getElementById('indexing-status').dataset.state === 'done'"
        " && document.getElementById('indexing-folder').textContent === arguments[0]", hostile), timeout=120)
    harness.wait_for("both folders", lambda: sorted(folder_rows(driver)) == sorted(
        [[docs, docs, 3], [hostile, hostile, 1]]))
    hits = search(driver, "sandwort")
    odd = [h for h in hits if h[0] == HOSTILE + ".txt"]
    assert odd and SCRIPT_TEXT in odd[0][2] and odd[0][3] == ["sandwort"], hits
    for selector in ("#results", "#folders", "#topics"):
        found = unsafe_elements(driver, selector)
        assert found == {"handlers": 0, "scripts": 0, "images": 0, "pwned": None}, (selector, found)
    harness.wait_for("the statistics", lambda: driver.execute_script(
        "return document.getElementById('stats').dataset.documents") == "4")
    # The scanned page waits for text recognition; the topic map names both
    # folders, each with its documents.
    harness.wait_for("the text recognition report", lambda: driver.execute_script(
        "return document.getElementById('ocr-status').dataset.state") == "available")
    ocr = harness.wait_for("the scanned page's row", lambda: driver.execute_script(
        "return [...document.querySelectorAll('#ocr-documents li')].map(li => li.textContent)"), timeout=60)
    assert ocr == ["scan.pdfwaiting"], ocr
    # The map shown before the second run named the first folder's words; wait
    # for the one that follows the second run.
    def topic_map():
        shown = driver.execute_script(
            "return [...document.querySelectorAll('#topics li.topic')].map(li => [li.querySelector('.label').textContent,"
            " [...li.querySelectorAll('.documents li')].map(d => d.textContent)])")
        return shown if sorted(t[0] for t in shown) == sorted(["docs", HOSTILE]) else None
    topics = harness.wait_for("the topic map naming both folders", topic_map, timeout=60)
    search(driver, "heliotrope gasket")
    driver.execute_script("document.querySelector('main').scrollTop = 0")
    harness.screenshot(driver, wid, os.path.join(artifacts, "vault.png"))
    driver.execute_script("document.getElementById('results').scrollIntoView()")
    harness.screenshot(driver, wid, os.path.join(artifacts, "vault-search.png"))
    harness.no_problems(driver, "vault")


def check_remove(s, driver, docs, hostile):
    def row_button(folder):
        driver.execute_script(
            "[...document.querySelectorAll('#folders li.folder')].find(li => li.dataset.folder === arguments[0])"
            ".querySelector('.remove').click()", folder)
        text = harness.wait_for("the confirmation", lambda: driver.execute_script(
            "const c = document.getElementById('confirm-remove');"
            "return c.hidden ? null : document.getElementById('confirm-text').textContent"))
        assert folder in text, text

    # Cancelled: nothing changes.
    row_button(docs)
    driver.find_element("id", "confirm-no").click()
    assert driver.execute_script("return document.getElementById('confirm-remove').hidden") is True
    assert sorted(folder_rows(driver)) == sorted([[docs, docs, 3], [hostile, hostile, 1]])
    assert any(h[0] == "notes.docx" for h in search(driver, "quillwort"))
    assert json.loads(s.invoke("vault_get_stats").stdout)["total_documents"] == 4

    # Confirmed: the documents leave search and the folder's count goes.
    row_button(docs)
    driver.find_element("id", "confirm-yes").click()
    harness.wait_for("the folder's removal", lambda: folder_rows(driver) == [[hostile, hostile, 1]])
    assert not any(h[4].startswith(docs + os.sep) for h in search(driver, "quillwort")), "still found"
    harness.wait_for("the statistics after the removal", lambda: driver.execute_script(
        "return document.getElementById('stats').dataset.documents") == "1")
    counts = json.loads(s.invoke("vault_folder_counts").stdout)
    assert counts.get(docs, 0) == 0 and counts[hostile] == 1, counts
    harness.no_problems(driver, "vault")


def check_tasks(s, driver, wid, artifacts):
    open_page(driver, "tasks")
    options = driver.execute_script("return [...document.querySelectorAll('#task-type option')].map(o => o.value)")
    assert options == ["fs_read"], options

    # Two rows held RUNNING keep the scheduler from picking the test's tasks.
    for _ in range(2):
        held = json.loads(s.invoke("task_create", json.dumps({"taskType": "held", "payload": "kept running"})).stdout)
        harness.invoke_in_page(driver, "test_set_task_status", {"taskId": held, "status": "RUNNING", "reason": ""})

    made = s.invoke("task_create", json.dumps({"taskType": "fs_read", "payload": "notes/today.txt"}))
    assert made.returncode == 0, made
    task = json.loads(made.stdout)
    row = "#tasks li.task[data-task-id='%s']" % task
    harness.wait_for("the new task's row", lambda: driver.execute_script(
        "const r = document.querySelector(arguments[0]); return r && r.dataset.status === 'PENDING'", row))
    assert driver.execute_script("return document.body.dataset.sameLoad") == "yes", "the page was loaded again"

    driver.execute_script("document.querySelector(arguments[0] + ' .task-head').click()", row)
    harness.wait_for("the task's detail", lambda: driver.execute_script(
        "const d = document.getElementById('task-detail');"
        "return !d.hidden && d.dataset.taskId === arguments[0] && !document.getElementById('task-pause').disabled",
        task))
    driver.find_element("id", "task-pause").click()
    harness.wait_for("PAUSED", lambda: driver.execute_script(
        "const r = document.querySelector(arguments[0]); return r && r.dataset.status === 'PAUSED'"
        " && r.querySelector('.status').textContent === 'Paused'", row))
    got = json.loads(s.invoke("task_get", json.dumps({"taskId": task})).stdout)
    assert got["status"] == "PAUSED", got
    assert driver.execute_script("return document.getElementById('task-detail').dataset.status") == "PAUSED"

    # A task given up shows its reason.
    lost = json.loads(s.invoke("task_create", json.dumps({"taskType": "fs_read", "payload": HOSTILE})).stdout)
    reason = "Failed after 3 attempt(s): TOOL_ERR: <b>no such file</b>"
    harness.invoke_in_page(driver, "test_set_task_status", {"taskId": lost, "status": "DEAD_LETTER", "reason": reason})
    shown = harness.wait_for("the reason", lambda: driver.execute_script(
        "const r = document.querySelector(\"#tasks li.task[data-task-id='\" + arguments[0] + \"'] .reason\");"
        "return r && r.textContent", lost))
    # In words, with what to do next; the code is the tooltip.
    assert shown == "Failed after 3 attempt(s): <b>no such file</b>. Press Resume to try again.", shown
    assert driver.execute_script(
        "return document.querySelector(\"#tasks li.task[data-task-id='\" + arguments[0] + \"'] .reason\").title",
        lost) == "TOOL_ERR"
    found = unsafe_elements(driver, "#tasks")
    assert found == {"handlers": 0, "scripts": 0, "images": 0, "pwned": None}, found
    assert driver.execute_script("return document.querySelectorAll('#tasks b').length") == 0
    harness.screenshot(driver, wid, os.path.join(artifacts, "tasks.png"))
    harness.no_problems(driver, "tasks")


def main():
    program, scanned, model_dir, artifacts = sys.argv[1:5]
    harness.require_tools("xvfb-run", "openbox", "wmctrl", "xdotool", "import", harness.DRIVER)
    if not os.path.exists(scanned) or not os.path.isdir(model_dir):
        print("skipped: the scanned-page fixture or the embedding model is missing (the build makes them)")
        sys.exit(harness.SKIP)
    s = harness.Session(program, artifacts)
    try:
        os.environ.update({"KESTRO_MODEL_DIR": model_dir,
                           # No model servers: nothing is pulled or started.
                           "OLLAMA_HOST": "http://127.0.0.1:9", "LLAMA_SERVER_URL": "http://127.0.0.1:9"})
        docs, hostile = make_folders(s.root, scanned)
        s.start_window_manager()
        driver = s.start_program()
        wid = harness.wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], capture_output=True,
            text=True).stdout.split())[0]
        check_empty(driver, wid, artifacts)
        check_vault(s, driver, wid, artifacts, docs, hostile)
        check_remove(s, driver, docs, hostile)
        check_tasks(s, driver, wid, artifacts)
    finally:
        s.close()
    print("PASS")


if __name__ == "__main__":
    main()
