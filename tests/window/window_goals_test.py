#!/usr/bin/python3
"""The tasks page's goals in the real window under Xvfb with openbox, with a
scripted llama-server that plans, carries out, checks and sums up:

- a goal planned from the page shows the plan, each step as it is carried
  out and checked, and the final answer, which is model text shown as text;
- a goal whose plan is longer than its step limit pauses; the page says how
  far it came, "Continue +5 Steps" queues it again with the larger budget,
  and it ends with its answer.

No page records a policy violation or a script error. A screenshot goes to
the artifact folder.

    window_goals_test.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

ORIGIN = "kestro://localhost"
TITLE = "KESTRO OS"
PLAN = ["Gather the pump inspection notes", "Compare the valve replacements",
        "Write the <b>winter</b> checklist"]
FINAL = "Replace the heliotrope gasket on valve nine before winter. <img src=x onerror=window.pwned=1>"


def plain_reply(system, user):
    """The planning loop's model: the plan, a result per step, every check
    passed, and the final answer."""
    if system.startswith("You are a precise autonomous agent"):
        return "\n".join("%d. %s" % (n + 1, step) for n, step in enumerate(PLAN))
    if system.startswith("You are executing step"):
        return "Done: " + user
    if system.startswith("You are a verification agent"):
        return "VERIFIED: the result fits the step"
    if system.startswith("Synthesise"):
        return FINAL
    return "[]"


def open_tasks(driver):
    driver.get(ORIGIN + "/tasks.html")
    harness.wait_for("the tasks page", lambda: driver.execute_script(
        "return document.readyState === 'complete' && document.body.dataset.loaded === 'true'"))


GOAL = """
const d = document.getElementById('goal-detail');
if (d.hidden) return null;
return {task: d.dataset.taskId, phase: d.dataset.phase,
        plan: [...document.querySelectorAll('#goal-plan li')].map(li => li.textContent),
        log: [...document.querySelectorAll('#goal-log li')].map(li => [li.dataset.phase, li.textContent]),
        paused: document.getElementById('goal-paused').hidden ? null
                : document.getElementById('goal-paused').textContent,
        can_continue: !document.getElementById('goal-continue').hidden
                      && !document.getElementById('goal-continue').disabled,
        output: document.getElementById('goal-answer').hidden ? null
                : document.getElementById('goal-output').textContent,
        status: document.getElementById('task-detail').dataset.status};
"""


def plan_goal(driver, goal, steps, previous=None):
    driver.execute_script("document.getElementById('goal-status').dataset.state = 'sent';"
                          "document.getElementById('goal').value = arguments[0];"
                          "document.getElementById('goal-steps').value = arguments[1];"
                          "document.getElementById('goal-button').click();", goal, str(steps))
    return harness.wait_for("the queued goal", lambda: driver.execute_script(
        "const d = document.getElementById('task-detail');"
        "return document.getElementById('goal-status').dataset.state === 'created' && !d.hidden"
        " && d.dataset.taskId !== arguments[0] && d.dataset.taskId", previous or ""))


def main():
    program, artifacts = sys.argv[1:3]
    harness.require_tools("xvfb-run", "openbox", "wmctrl", "xdotool", "import", harness.DRIVER)
    s = harness.Session(program, artifacts)
    llama = harness.FakeLlamaServer(lambda request: "", plain_reply)
    try:
        os.environ.update({"LLAMA_SERVER_URL": llama.url, "LLAMA_SERVER_HOST": llama.url,
                           "OLLAMA_HOST": "http://127.0.0.1:9"})
        s.start_window_manager()
        driver = s.start_program()
        wid = harness.wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], capture_output=True,
            text=True).stdout.split())[0]
        open_tasks(driver)

        # A goal within its step limit: plan, steps with their checks, answer.
        task = plan_goal(driver, "Prepare the pumps for winter", 10)
        got = harness.wait_for("the goal's answer", lambda: (lambda g: g if g and g["output"] else None)(
            driver.execute_script(GOAL)), timeout=90)
        assert got["task"] == task and got["phase"] == "COMPLETED" and got["output"] == FINAL, got
        assert got["plan"] == PLAN, got
        executed = [text for phase, text in got["log"] if phase == "EXECUTING"]
        assert executed == ["Step %d: %s" % (n + 2, step) for n, step in enumerate(PLAN)], got["log"]
        assert [p for p, _ in got["log"]].count("VERIFYING") == len(PLAN), got["log"]
        harness.wait_for("COMPLETED", lambda: driver.execute_script(GOAL)["status"] == "COMPLETED")
        found = driver.execute_script(
            "const all = [...document.querySelectorAll('#task-detail *')];"
            "return [all.filter(e => [...e.attributes].some(a => a.name.startsWith('on'))).length,"
            " document.querySelectorAll('#task-detail img, #task-detail b, #task-detail script').length,"
            " window.pwned === undefined]")
        assert found == [0, 0, True], found
        driver.execute_script("document.getElementById('goal-detail').scrollIntoView()")
        harness.screenshot(driver, wid, os.path.join(artifacts, "tasks-goal.png"))

        # A plan longer than the step limit pauses; "Continue +5 Steps" goes on.
        task = plan_goal(driver, "Prepare the valves for winter", 3, previous=task)
        got = harness.wait_for("the paused goal", lambda: (lambda g: g if g and g["can_continue"] else None)(
            driver.execute_script(GOAL)), timeout=90)
        assert got["task"] == task and got["status"] == "PAUSED", got
        assert got["paused"] == "Paused at step 3 of 3: 2 planned steps are left.", got
        assert json.loads(s.invoke("task_get", json.dumps({"taskId": task})).stdout)["status"] == "PAUSED"
        driver.execute_script("document.getElementById('goal-detail').scrollIntoView()")
        harness.screenshot(driver, wid, os.path.join(artifacts, "tasks-paused.png"))
        driver.find_element("id", "goal-continue").click()
        text = harness.wait_for("the continuation", lambda: driver.execute_script(
            "return document.getElementById('task-action-status').textContent"))
        assert text == "Task %s resumed (+5 steps)" % task, text
        got = harness.wait_for("the continued goal's answer", lambda: (lambda g: g if g and g["output"] else None)(
            driver.execute_script(GOAL)), timeout=90)
        assert got["output"] == FINAL and got["paused"] is None, got
        assert json.loads(s.invoke("task_get", json.dumps({"taskId": task})).stdout)["max_steps"] == 8
        assert driver.execute_script("return window.kestro.problems()") == []
    finally:
        s.close()
        llama.close()
    print("PASS")


if __name__ == "__main__":
    main()
