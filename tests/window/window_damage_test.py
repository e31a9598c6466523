#!/usr/bin/python3
"""The vault page of a damaged vault in the real window under Xvfb with
openbox: a folder of text files is indexed through `invoke`, then one byte
is flipped in every page the indexing wrote (the chunks, their documents and
their full-text index; never the first page or the schema), as a failing disk
would. The window then opens on the damaged file: the vault page says in
words that the vault file is damaged and what to do, its search answers the
same note instead of "no passage matches", and the log records the damage
once.

No page records a policy violation or a script error. Screenshots go to the
artifact folder.

    window_damage_test.py PROGRAM MODEL_DIR ARTIFACT_DIR
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

TITLE = "KESTRO OS"
PAGE = 4096
DAMAGED_NOTE = "The vault file is damaged: restore a backup, or restart KESTRO to check it again."


def database(s):
    return os.path.join(os.environ["XDG_DATA_HOME"], "com.kestro.desktop", "kestro.db")


def folded_file(s):
    """The database file once a start has folded its write-ahead log in."""
    run = s.invoke("db_encryption_status")
    assert run.returncode == 0, run.stdout + run.stderr
    wal = database(s) + "-wal"
    assert not os.path.exists(wal) or os.path.getsize(wal) == 0, "the log was not folded in"
    with open(database(s), "rb") as f:
        return f.read()


def damage_indexed_pages(s, docs):
    before = folded_file(s)
    run = s.invoke("vault_index_folder", json.dumps({"path": docs}))
    assert run.returncode == 0, run.stdout + run.stderr
    after = bytearray(folded_file(s))
    changed = [p for p in range(2, len(after) // PAGE + 1)
               if before[(p - 1) * PAGE:p * PAGE] != after[(p - 1) * PAGE:p * PAGE]]
    assert changed, "indexing changed no page"
    for page in changed:
        after[(page - 1) * PAGE + 500] ^= 0x01
    with open(database(s), "wb") as f:
        f.write(after)
    for companion in ("-wal", "-shm"):
        if os.path.exists(database(s) + companion):
            os.remove(database(s) + companion)


def search_note(driver, query):
    driver.execute_script("document.getElementById('search-status').dataset.state = 'sent';"
                          "document.getElementById('query').value = arguments[0];"
                          "document.getElementById('search-button').click();", query)
    state = harness.wait_for("the search's answer", lambda: driver.execute_script(
        "const s = document.getElementById('search-status').dataset.state;"
        "return s === 'sent' || s === 'searching' ? null : s"))
    return state, driver.execute_script("return document.getElementById('search-status').textContent")


def main():
    program, model_dir, artifacts = sys.argv[1:4]
    harness.require_tools("xvfb-run", "openbox", "wmctrl", "xdotool", "import", harness.DRIVER)
    if not os.path.isdir(model_dir):
        print("skipped: the embedding model is missing (the build makes it)")
        sys.exit(harness.SKIP)
    s = harness.Session(program, artifacts)
    try:
        os.environ.update({"KESTRO_MODEL_DIR": model_dir,
                           "OLLAMA_HOST": "http://127.0.0.1:9", "LLAMA_SERVER_URL": "http://127.0.0.1:9"})
        docs = os.path.join(s.root, "docs")
        os.makedirs(docs)
        for i in range(12):
            with open(os.path.join(docs, "manual-%d.txt" % i), "w") as f:
                for line in range(60):
                    f.write("Manual %d line %d: the boiler pressure valve of building %d is checked yearly.\n"
                            % (i, line, i * 100 + line))
        damage_indexed_pages(s, docs)

        s.start_window_manager()
        driver = s.start_program()
        wid = harness.wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], capture_output=True,
            text=True).stdout.split())[0]
        harness.open_page(driver, "vault")
        harness.wait_for("the damaged state", lambda: driver.execute_script(
            "return !document.getElementById('vault-damaged').hidden && document.body.dataset.vault === 'damaged'"))
        card = driver.execute_script("return document.getElementById('vault-damaged').textContent")
        assert "The vault file is damaged" in card and "Restore a backup" in card, card
        assert "VAULT_DAMAGED" not in driver.execute_script("return document.body.innerText")
        state, note = search_note(driver, "boiler pressure valve")
        assert (state, note) == ("damaged", DAMAGED_NOTE), (state, note)
        harness.screenshot(driver, wid, os.path.join(artifacts, "vault-damaged.png"))
        harness.no_problems(driver, "vault")
        log = s.log_text()
        assert log.count("[DB] The database file is damaged: a read of ") == 1, log
    finally:
        s.close()
    print("PASS")


if __name__ == "__main__":
    main()
