#!/usr/bin/python3
"""The program's window under Xvfb with openbox: one window "KESTRO OS" of
1200×800 at depth 32, no decorations, a 1100×700 minimum and the 16×16
icon; its vault page
shows the encryption status that `invoke` prints through the window
instance; closing it through the window manager ends the program with 0,
without sending the run's secret to a server on the backend's port that the
program did not start.

    window_program_test.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TITLE = "KESTRO OS"


def window_ids():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                         capture_output=True, text=True).stdout
    return out.split()


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    harness.require_tools("xvfb-run", "openbox", "wmctrl", "xdotool", "xwininfo", "xprop", "import",
                          "identify", harness.DRIVER)
    s = harness.Session(program, artifacts)
    try:
        # Without a display the program stops and names the headless mode.
        no_display = dict(os.environ)
        no_display.pop("DISPLAY", None)
        run = s.run_program(env=no_display)
        assert run.returncode == 1, run
        assert "kestro_desktop serve" in run.stderr, run.stderr
        assert not s.lock_is_held()

        s.start_window_manager()
        driver = s.start_program()
        assert len(driver.window_handles) == 1, driver.window_handles

        # The vault page shows the status; invoke gets the same through the
        # window instance, which holds the instance lock.
        driver.get("kestro://localhost/vault.html")
        status = harness.wait_for("the encryption status", lambda: driver.execute_script(
            "const e = document.getElementById('encryption-status');"
            "return e.dataset.state === 'answered' ? e.textContent : null"))
        assert s.lock_is_held(), "the window does not hold the instance lock"
        invoked = s.invoke("db_encryption_status")
        assert invoked.returncode == 0, invoked
        assert json.loads(invoked.stdout) == json.loads(status), (invoked.stdout, status)
        # The page and the socket's own user get the same secret.
        secret = driver.execute_async_script(harness.invoke_script(), "get_local_secret", {})
        assert re.fullmatch(r"[0-9a-f]{64}", secret.get("ok", "")), secret
        socket_secret = s.invoke("get_local_secret")
        assert socket_secret.returncode == 0 and json.loads(socket_secret.stdout) == secret["ok"], socket_secret

        # One window, as the settings say.
        ids = harness.wait_for("the window to map", window_ids)
        assert len(ids) == 1, ids
        info = subprocess.run(["xwininfo", "-id", ids[0]], capture_output=True, text=True, check=True).stdout
        geometry = {k: int(v) for k, v in re.findall(r"^\s*(Width|Height|Depth): (\d+)$", info, re.M)}
        assert geometry == {"Width": 1200, "Height": 800, "Depth": 32}, info
        props = subprocess.run(["xprop", "-id", ids[0]], capture_output=True, text=True, check=True).stdout
        assert "program specified minimum size: 1100 by 700" in props, props
        assert 'WM_WINDOW_ROLE(STRING) = "main"' in props, props
        # The compiled-in icon, and no other.
        assert re.findall(r"Icon \((\d+) x (\d+)\)", props) == [("16", "16")], props
        motif = re.search(r"^_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)$", props, re.M)
        assert motif, props
        fields = [int(x, 16) for x in motif.group(1).split(", ")]
        assert fields[0] & 2 and fields[2] == 0, "decorations are not off: " + motif.group(1)

        # The screenshot of the window as the X server has it.
        s.two_frames()
        shot = os.path.join(artifacts, "window.png")
        subprocess.run(["import", "-window", ids[0], shot], check=True, timeout=harness.WAIT)
        size = subprocess.run(["identify", "-format", "%w %h", shot], capture_output=True, text=True,
                              check=True).stdout
        assert size == "1200 800", size
        print("screenshot: " + shot)

        # Closing through the window manager: exit 0. The server on the
        # backend's port is no companion the program started: it gets no
        # prepare-exit (nor the secret), and the log says so.
        assert not s.backend.requests
        subprocess.run(["wmctrl", "-c", TITLE], check=True)
        harness.wait_for("the program to end", lambda: s.exit_code() is not None)
        assert s.exit_code() == 0, s.exit_code()
        assert not s.backend.requests, s.backend.requests
        log = s.log_text()
        assert "[backend] POST /api/system/prepare-exit not sent: " in log, log
        assert secret["ok"] not in log
        assert not window_ids()
    finally:
        s.close()
    print("PASS")


if __name__ == "__main__":
    main()
