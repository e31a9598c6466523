#!/usr/bin/python3
"""The shell around the program's window, in one session under Xvfb with
openbox and a private session bus: what the page's plugin commands may do
(no program started, no title changed, only web and mail addresses handed
to the default handler, notifications to the desktop's service, the folder
chooser), the title bar's buttons and drag region under real pointer input,
a second start bringing the minimised window back, and the close button
ending the program through its exit path.

    window_shell_test.py PROGRAM ARTIFACT_DIR
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TITLE = "KESTRO OS"
REFUSED_START = "Command plugin:shell|execute refused: the front end cannot start programs"


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=harness.WAIT).stdout.strip()


def window_ids(name):
    return xdotool("search", "--onlyvisible", "--name", name).split()


def wm_state(wid):
    return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True, text=True).stdout


def position(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, check=True).stdout
    found = dict(re.findall(r"Absolute upper-left (X|Y):\s+(-?\d+)", info))
    return int(found["X"]), int(found["Y"])


def invoke(driver, command, args=None):
    return driver.execute_async_script(harness.invoke_script(), command, args or {})


def element_point(driver, wid, element_id, dx=None):
    """The screen point of the element's centre (or `dx` pixels in from its left)."""
    rect = driver.execute_script(
        "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height]", element_id)
    x, y = position(wid)
    left, top, width, height = rect
    return int(x + left + (dx if dx is not None else width / 2)), int(y + top + height / 2)


def click(driver, wid, element_id, repeat=1):
    px, py = element_point(driver, wid, element_id)
    xdotool("mousemove", "--sync", str(px), str(py))
    xdotool("click", "--repeat", str(repeat), "--delay", "80", "1")


def processes_below(pid):
    """(pid, name) of every process below `pid`, except the backend companion
    the program itself runs (`kestro-backend <folder>/index.js`), which
    starts and restarts on its own. Processes elsewhere on the machine (other
    programs' tests) do not count."""
    out = set()
    for entry in harness.descendants(pid):
        try:
            with open("/proc/%d/comm" % entry) as f:
                comm = f.read().strip()
            with open("/proc/%d/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if comm == "kestro-backend" and len(args) > 1 and args[1].endswith(b"/index.js"):
            continue
        out.add((entry, comm))
    return out


def check_page_plugins(s, driver, fake, wid, pid):
    # Nothing the page asks starts a program.
    before = processes_below(pid)
    for args in ({"program": "npm", "args": ["run", "dev"], "options": {"cwd": "../backend"}},
                 {"program": "kestro-backend", "args": [], "options": {"sidecar": True}}):
        got = invoke(driver, "plugin:shell|execute", args)
        assert got == {"error": REFUSED_START}, got
    got = invoke(driver, "plugin:shell|spawn", {"program": "kestro-backend", "args": []})
    assert got == {"error": REFUSED_START.replace("execute", "spawn")}, got
    after = processes_below(pid)
    assert before == after, (before, after)
    assert invoke(driver, "plugin:shell|kill", {"pid": pid}) == {
        "error": "Command plugin:shell|kill not allowed by ACL"}
    assert invoke(driver, "plugin:tray|new") == {
        "error": "Command plugin:tray|new is not available on this platform"}

    # The title is not the page's to change.
    assert invoke(driver, "plugin:window|set_title", {"value": "Changed"}) == {
        "error": "Command plugin:window|set_title not allowed by ACL"}
    assert xdotool("getwindowname", wid) == TITLE
    assert invoke(driver, "plugin:window|title") == {"ok": TITLE}

    # Notifications reach the desktop's service under the product's name.
    got = invoke(driver, "plugin:notification|notify", {"options": {"title": "Vault ready", "body": "3 folders"}})
    assert got == {"ok": None}, got
    assert fake.calls == [("KESTRO", "Vault ready", "3 folders")], fake.calls

    # Only web and mail addresses go to the default handler.
    for refused in ("file:///etc/passwd", "javascript:alert(1)"):
        got = invoke(driver, "plugin:shell|open", {"path": refused})
        assert got == {"error": "only http, https and mailto addresses can be opened"}, (refused, got)
    assert invoke(driver, "plugin:shell|open", {"path": "https://kestro.invalid/help"}) == {"ok": None}
    harness.wait_for("the stand-in handler", s.opened_in_browser)
    assert s.opened_in_browser() == ["https://kestro.invalid/help"], s.opened_in_browser()


def check_folder_chooser(driver, artifacts):
    driver.execute_script(
        "window.chosen = undefined;"
        "window.kestro.invoke('plugin:dialog|open', {options: {directory: true}})"
        ".then(v => { window.chosen = {ok: v}; }, e => { window.chosen = {error: e}; })")
    chooser = harness.wait_for("the folder chooser", lambda: window_ids("^Choose a folder$"))[0]
    shot = os.path.join(artifacts, "folder-chooser.png")
    subprocess.run(["import", "-window", "root", shot], check=True, timeout=harness.WAIT)
    print("screenshot: " + shot)
    xdotool("windowactivate", "--sync", chooser)
    xdotool("key", "Escape")
    chosen = harness.wait_for("the chooser's answer", lambda: driver.execute_script("return window.chosen"))
    assert chosen == {"ok": None}, chosen
    harness.wait_for("the chooser to close", lambda: not window_ids("^Choose a folder$"))


def check_title_bar(s, driver, wid):
    # Minimise, then a second start brings the window back and active.
    click(driver, wid, "window-minimize")
    harness.wait_for("the window to be hidden", lambda: "_NET_WM_STATE_HIDDEN" in wm_state(wid))
    second = s.run_program()
    assert second.returncode == 0, second
    harness.wait_for("the window to be restored", lambda: "_NET_WM_STATE_HIDDEN" not in wm_state(wid))
    harness.wait_for("the window to be active", lambda: xdotool("getactivewindow") == wid)
    assert s.exit_code() is None, "the first program ended"

    # Maximise, and the same button restores.
    maximized = "_NET_WM_STATE_MAXIMIZED_HORZ"
    click(driver, wid, "window-maximize")
    harness.wait_for("the window to maximise", lambda: maximized in wm_state(wid))
    harness.wait_for("the restore button", lambda: driver.execute_script(
        "return document.getElementById('window-maximize').dataset.state === 'maximized'"))
    click(driver, wid, "window-maximize")
    harness.wait_for("the window to restore", lambda: maximized not in wm_state(wid))
    # A double click on the drag region does the same.
    click(driver, wid, "product-name", repeat=2)
    harness.wait_for("the double click to maximise", lambda: maximized in wm_state(wid))
    click(driver, wid, "product-name", repeat=2)
    harness.wait_for("the double click to restore", lambda: maximized not in wm_state(wid))

    # Dragging the title bar moves the window.
    x0, y0 = position(wid)
    px, py = element_point(driver, wid, "title-bar")  # its middle: between the page links and the buttons
    xdotool("mousemove", "--sync", str(px), str(py))
    xdotool("mousedown", "1")
    for step in range(1, 11):
        xdotool("mousemove", "--sync", str(px + 12 * step), str(py + 7 * step))

    def moved():
        # The move starts once the press has gone through the page to the
        # window manager; on a busy machine that can be after the last
        # motion, and the window only follows the pointer's next motion.
        if position(wid) == (x0 + 120, y0 + 70):
            return True
        xdotool("mousemove", "--sync", str(px + 119), str(py + 70))
        xdotool("mousemove", "--sync", str(px + 120), str(py + 70))
        return False

    harness.wait_for("the window to move", moved)
    xdotool("mouseup", "1")
    harness.wait_for("the window to stay", lambda: position(wid) == (x0 + 120, y0 + 70))


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    harness.require_tools("openbox", "wmctrl", "xdotool", "xwininfo", "xprop", "import", harness.DRIVER)
    fake = harness.FakeNotifications()
    s = harness.Session(program, artifacts)
    try:
        s.start_window_manager()
        driver = s.start_program()
        harness.wait_for("the title bar", lambda: driver.execute_script(
            "return document.readyState === 'complete' && !!document.getElementById('window-close')"))
        wid = harness.wait_for("the window", lambda: window_ids("^%s$" % TITLE))[0]
        pid = s.program_pid()
        assert pid, "the program's process is not found"
        assert invoke(driver, "plugin:app|name") == {"ok": "KESTRO"}
        assert driver.execute_script("return document.getElementById('product-name').textContent") == "KESTRO"

        check_page_plugins(s, driver, fake, wid, pid)
        check_folder_chooser(driver, artifacts)
        check_title_bar(s, driver, wid)

        # The close button: the exit path (its prepare-exit refused to the
        # fake backend, no companion of the program's), exit code 0.
        assert not s.backend.requests
        click(driver, wid, "window-close")
        s.expect_exit_path()
    finally:
        s.close()
    print("PASS")


if __name__ == "__main__":
    main()
