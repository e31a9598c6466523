// The tasks page: the task list with its status filter, one task's detail
// with pause, resume and cancel, and "Create task" for the task types this
// build runs. The list follows the task events and "task-progress"; tasks
// made elsewhere (another program's `invoke`, the vault's indexing) send no
// event, so the list is also read again every few seconds.
//
// "Plan a goal" queues a PLANNING task; the planning events (the plan, each
// step, its check, a pause at the step limit, the final answer) are shown
// under the task as they arrive, and a paused goal goes on with
// "Continue +5 Steps".
//
// The vault's own background rows (a document's embedding, a scanned
// page's text) are not listed one by one: they make one "Background work"
// line with their count. States, types and phases are shown in words (the
// stored value stays in the row's data-status); a failure's code, when its
// text begins with one, goes to the tooltip, and the line says what to do
// next. A button is shown only where it can act on the task's state.
//
// Every text from a task (type, input, errors, reasons) is inserted as text.
import { element, errorText, fact, showError } from "./dom.js";

const { invoke, on } = window.kestro;
const $ = (id) => document.getElementById(id);

const REFRESH_MS = 2000;

// The types a user may create, with what their input is. Other types
// (the vault's own EMBED_DOCUMENT and OCR_DOCUMENT rows, and types whose
// runners are not part of this build) are not offered.
const CREATABLE = [
  { type: "fs_read", label: "Read a file", input: "The path of a file in the application's data folder." },
];

// The types the vault queues for itself.
const BACKGROUND_TYPES = new Set(["EMBED_DOCUMENT", "OCR_DOCUMENT"]);
const TYPE_WORDS = { PLANNING: "Goal", fs_read: "Read a file" };
const STATUS_WORDS = {
  PENDING: "Waiting", RUNNING: "Running", PAUSED: "Paused", COMPLETED: "Done", FAILED: "Stopped",
  DEAD_LETTER: "Given up", CANCELLED: "Cancelled",
};
const PHASE_WORDS = {
  PLANNING: "Planning the steps.", EXECUTING: "Carrying out the steps.", VERIFYING: "Checking a result.",
  PAUSED: "Paused at the step limit.", COMPLETED: "Done.", FAILED: "Given up.",
};
// Which buttons can act on a task in each state.
const CAN_PAUSE = ["PENDING", "RUNNING"];
const CAN_RESUME = ["FAILED", "PAUSED", "DEAD_LETTER"];
const CAN_CANCEL = ["PENDING", "PAUSED"];

const typeWord = (type) => TYPE_WORDS[type] || type.toLowerCase().replaceAll("_", " ");
const statusWord = (status) => STATUS_WORDS[status] || status.toLowerCase().replaceAll("_", " ");

// A failure's text in words: a leading upper-case code ("CLOUD_ERROR: …")
// is taken off for the tooltip.
// A connection failure's text (the HTTP client's own words and address)
// becomes one plain sentence; the text stays in the tooltip.
function failureWords(text) {
  const attempts = /^Failed after (\d+) attempt\(s\): /.exec(text);
  if (/couldn't connect|failed to connect|could not resolve|connection refused|timed out/i.test(text)) {
    const tries = attempts ? "Tried " + attempts[1] + " times: " : "";
    return { text: tries + "the chat engine did not answer.", code: text };
  }
  const m = /^(Failed after \d+ attempt\(s\): )?([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+):\s*/.exec(text);
  return m ? { text: (m[1] || "") + text.slice(m[0].length), code: m[2] } : { text, code: "" };
}

// One sentence on what to do after a failure.
function nextStep(task, reason) {
  const engine = /model|llama|engine|cloud|connect|timed out|unreachable/i.test(reason);
  if (engine) return "Check on the Home page that a chat engine answers, then press Resume to try again.";
  return CAN_RESUME.includes(task.status) ? "Press Resume to try again." : "";
}

function failureLine(className, task, reason) {
  const words = failureWords(reason);
  const said = /[.!?]$/.test(words.text.trim()) ? words.text.trim() : words.text.trim() + ".";
  const line = element("p", className, (said + " " + nextStep(task, reason)).trim());
  if (words.code) line.title = words.code;
  return line;
}

const TASK_EVENTS = ["task-progress", "task-completed", "task-dead-letter", "task-interrupted", "task-planning",
  "agent-paused", "agent-resumed"];

const list = $("tasks");
const filter = $("status-filter");
const detail = $("task-detail");
const actionStatus = $("task-action-status");
let selected = null; // the id of the task the detail shows
let shownList = null; // JSON of the records the list shows
const progress = new Map(); // task id -> {step, maxSteps} from "task-progress"
let reading = null; // the read in flight; a read asked for meanwhile follows it
let again = false;

function stepText(task) {
  const p = progress.get(task.id);
  const step = p && task.status === "RUNNING" ? p.step : task.step_index;
  const max = p && task.status === "RUNNING" ? p.maxSteps : task.max_steps;
  return "Step " + step + " of " + max;
}

function taskRow(task) {
  const row = element("li", "task");
  row.dataset.taskId = task.id;
  row.dataset.status = task.status;
  if (task.id === selected) row.classList.add("selected");
  const head = element("button", "task-head");
  head.type = "button";
  head.append(element("span", "type", typeWord(task.task_type)), element("span", "status", statusWord(task.status)));
  // Steps count for goals; other tasks are one step.
  if (task.task_type === "PLANNING") head.append(element("span", "step", stepText(task)));
  head.append(element("span", "created", task.created_at));
  head.addEventListener("click", () => select(task.id));
  row.append(head);
  if (task.payload !== null) row.append(element("p", "payload", task.payload));
  if (task.status === "DEAD_LETTER" && task.dead_letter_reason !== null) {
    row.append(failureLine("reason", task, task.dead_letter_reason));
  } else if (task.error_msg !== null && task.status !== "COMPLETED") {
    row.append(failureLine("error", task, task.error_msg));
  }
  return row;
}

// The vault's background rows as one line: their count, and how many are in
// each state.
function backgroundRow(tasks) {
  const row = element("li", "task background-work");
  row.dataset.count = String(tasks.length);
  const counts = new Map();
  for (const t of tasks) counts.set(statusWord(t.status), (counts.get(statusWord(t.status)) || 0) + 1);
  const head = element("div", "task-head");
  head.append(element("span", "type", "Background work (" + tasks.length + ")"),
    element("span", "status", [...counts].map(([word, n]) => n + " " + word.toLowerCase()).join(", ")));
  row.append(head, element("p", "payload", "The vault prepares your documents for search in the background."));
  return row;
}

function listRows(tasks) {
  const background = tasks.filter((t) => BACKGROUND_TYPES.has(t.task_type));
  const rows = tasks.filter((t) => !BACKGROUND_TYPES.has(t.task_type)).map(taskRow);
  if (background.length > 0) rows.push(backgroundRow(background));
  return rows;
}

async function readList() {
  const args = filter.value === "" ? {} : { statusFilter: filter.value };
  try {
    const tasks = await invoke("task_list", args);
    const key = JSON.stringify([tasks, [...progress], selected]);
    if (key !== shownList) {
      shownList = key;
      list.replaceChildren(...listRows(tasks));
      if (tasks.length === 0) {
        list.append(element("li", "empty", filter.value === ""
          ? "No tasks yet. Create one above; indexing a folder also makes tasks."
          : "No task has this status."));
      }
    }
    list.dataset.state = "answered";
  } catch (error) {
    shownList = null;
    const failed = element("li", "error", "The task list could not be read. The log has the details.");
    failed.title = errorText(error);
    list.replaceChildren(failed);
    list.dataset.state = "failed";
  }
  if (selected !== null) await readDetail();
}

// One read at a time; requests during a read make one more read after it.
function refresh() {
  if (reading) {
    again = true;
    return reading;
  }
  reading = readList().finally(() => {
    reading = null;
    if (again) {
      again = false;
      refresh();
    }
  });
  return reading;
}

// ------------------------------------------------------------- detail

const pause = $("task-pause");
const resume = $("task-resume");
const cancel = $("task-cancel");

async function readDetail() {
  const id = selected;
  try {
    const task = await invoke("task_get", { taskId: id });
    if (id !== selected) return;
    const facts = document.createDocumentFragment();
    fact(facts, "Type", typeWord(task.task_type));
    fact(facts, "Status", statusWord(task.status));
    if (task.payload !== null) fact(facts, "Input", task.payload);
    if (task.task_type === "PLANNING") fact(facts, "Steps", stepText(task));
    fact(facts, "Retries", String(task.retry_count));
    fact(facts, "Priority", String(task.priority));
    fact(facts, "Created", task.created_at);
    if (task.completed_at !== null) fact(facts, "Ended", task.completed_at);
    if (task.status === "COMPLETED") fact(facts, "Result", "Completed");
    if (task.error_msg !== null) {
      fact(facts, task.status === "COMPLETED" ? "Last error" : "Error", failureWords(task.error_msg).text);
    }
    if (task.dead_letter_reason !== null) {
      fact(facts, "Given up", failureLine("", task, task.dead_letter_reason).textContent);
    }
    $("task-facts").replaceChildren(facts);
    detail.dataset.taskId = task.id;
    detail.dataset.status = task.status;
    pause.hidden = !CAN_PAUSE.includes(task.status);
    resume.hidden = !CAN_RESUME.includes(task.status);
    cancel.hidden = !CAN_CANCEL.includes(task.status);
    pause.disabled = resume.disabled = cancel.disabled = false;
    showGoal(task);
    detail.hidden = false;
  } catch (error) {
    if (id !== selected) return;
    const failed = element("dd", "error", "This task could not be read. The log has the details.");
    failed.title = errorText(error);
    $("task-facts").replaceChildren(failed);
    pause.hidden = resume.hidden = cancel.hidden = true;
    detail.hidden = false;
  }
}

function select(id) {
  selected = id;
  actionStatus.textContent = "";
  actionStatus.dataset.state = "idle";
  for (const row of list.querySelectorAll("li.task")) row.classList.toggle("selected", row.dataset.taskId === id);
  readDetail();
}

async function act(command, done) {
  const id = selected;
  if (id === null) return;
  pause.disabled = resume.disabled = cancel.disabled = true;
  try {
    await invoke(command, { taskId: id });
    actionStatus.dataset.state = "done";
    actionStatus.textContent = done;
  } catch (error) {
    actionStatus.dataset.state = "error";
    showError(actionStatus, error);
  }
  await refresh();
}

pause.addEventListener("click", () => act("task_pause", "Paused."));
resume.addEventListener("click", () => act("task_resume", "Queued again."));
cancel.addEventListener("click", () => act("task_cancel", "Cancelled."));

// ------------------------------------------------------------- create

const typeSelect = $("task-type");
const createStatus = $("create-status");

for (const t of CREATABLE) {
  const option = element("option", "", t.label);
  option.value = t.type;
  typeSelect.append(option);
}

function showTypeNote() {
  const t = CREATABLE.find((c) => c.type === typeSelect.value);
  $("task-type-note").textContent = t ? t.input : "";
}
typeSelect.addEventListener("change", showTypeNote);
showTypeNote();

$("create-task").addEventListener("submit", async (e) => {
  e.preventDefault();
  const payload = $("task-payload").value;
  if (payload.trim() === "") {
    createStatus.dataset.state = "error";
    createStatus.textContent = "Give the task its input.";
    return;
  }
  $("create-button").disabled = true;
  try {
    const id = await invoke("task_create", { taskType: typeSelect.value, payload });
    createStatus.dataset.state = "created";
    createStatus.textContent = "Created.";
    $("task-payload").value = "";
    selected = id;
  } catch (error) {
    createStatus.dataset.state = "error";
    showError(createStatus, error);
  } finally {
    $("create-button").disabled = false;
  }
  refresh();
});

// ------------------------------------------------------------- goals

const CONTINUE_STEPS = 5;
const goals = new Map(); // task id -> what its planning events said
let shownTask = null; // the PLANNING record the detail shows

function goalOf(id) {
  if (!goals.has(id)) goals.set(id, { goal: null, plan: [], log: [], phase: null, paused: null, output: null });
  return goals.get(id);
}

function showGoal(task) {
  const box = $("goal-detail");
  if (task.task_type !== "PLANNING") {
    shownTask = null;
    box.hidden = true;
    return;
  }
  shownTask = task;
  const g = goalOf(task.id);
  box.dataset.taskId = task.id;
  // A goal that failed or was given up says so, whatever its last event was.
  const ended = ["FAILED", "DEAD_LETTER", "CANCELLED"].includes(task.status);
  const phase = ended ? "FAILED" : g.phase;
  box.dataset.phase = phase || "";
  $("goal-phase").textContent = phase === null ? "Waiting for the agent to start." : PHASE_WORDS[phase] || phase;
  if (ended && g.log.length > 0 && g.log[g.log.length - 1].phase !== "FAILED") {
    g.log.push({ phase: "FAILED", text: task.status === "CANCELLED" ? "Cancelled." : "Given up." });
  }
  $("goal-plan").replaceChildren(...g.plan.map((step) => element("li", "", step)));
  $("goal-log").replaceChildren(...g.log.map((line) => {
    const item = element("li", "", line.text);
    item.dataset.phase = line.phase;
    if (line.step !== undefined) item.dataset.step = String(line.step);
    return item;
  }));
  const paused = $("goal-paused");
  paused.hidden = g.paused === null;
  if (g.paused) {
    paused.textContent = "Paused at step " + g.paused.stepsComplete + " of " + g.paused.maxSteps + ": " +
      g.paused.remaining + " planned steps are left.";
  }
  const more = $("goal-continue");
  more.hidden = task.status !== "PAUSED";
  more.disabled = task.status !== "PAUSED";
  $("goal-answer").hidden = g.output === null;
  $("goal-output").textContent = g.output ?? "";
  box.hidden = false;
}

function goalChanged(id) {
  if (shownTask && shownTask.id === id) showGoal(shownTask);
}

function onGoalEvent(p, change) {
  if (!p || typeof p.taskId !== "string") return;
  change(goalOf(p.taskId));
  goalChanged(p.taskId);
}

on("task-planning", (p) => onGoalEvent(p, (g) => {
  g.goal = typeof p.goal === "string" ? p.goal : g.goal;
  g.plan = [];
  g.log = [{ phase: "PLANNING", text: "Planning the goal." }];
  g.phase = "PLANNING";
  g.paused = null;
  g.output = null;
}));
on("task-progress", (p) => {
  if (typeof p?.phase !== "string") return;
  onGoalEvent(p, (g) => {
    g.phase = p.phase;
    if (p.phase === "PLANNING" && Array.isArray(p.plan)) {
      g.plan = p.plan.map(String);
      g.log.push({ phase: "PLANNING", step: p.step, text: "Planned " + g.plan.length + " steps." });
    } else if (p.phase === "EXECUTING") {
      g.log.push({ phase: "EXECUTING", step: p.step, text: "Step " + p.step + ": " + String(p.currentStep ?? "") });
    } else if (p.phase === "VERIFYING") {
      g.log.push({ phase: "VERIFYING", step: p.step, text: "Step " + p.step + ": checking the result." });
    }
  });
});
on("agent-paused", (p) => onGoalEvent(p, (g) => {
  g.phase = "PAUSED";
  g.paused = { stepsComplete: p.stepsComplete, maxSteps: p.maxSteps, remaining: p.remaining };
  g.log.push({ phase: "PAUSED", step: p.stepsComplete, text: "Paused at the step limit." });
}));
on("agent-resumed", (p) => onGoalEvent(p, (g) => {
  g.paused = null;
  g.log.push({ phase: "RESUMED", text: "Continued with " + p.extraSteps + " more steps." });
}));
on("task-completed", (p) => {
  if (p?.phase !== "COMPLETED" || typeof p.output !== "string") return;
  onGoalEvent(p, (g) => {
    g.phase = "COMPLETED";
    g.output = p.output;
    g.log.push({ phase: "COMPLETED", text: "Done." });
  });
});

$("goal-continue").addEventListener("click", async () => {
  const id = shownTask ? shownTask.id : null;
  if (id === null) return;
  $("goal-continue").disabled = true;
  try {
    const said = await invoke("agent_continue", { taskId: id, extraSteps: CONTINUE_STEPS });
    actionStatus.dataset.state = "done";
    actionStatus.textContent = said;
  } catch (error) {
    actionStatus.dataset.state = "error";
    showError(actionStatus, error);
  }
  await refresh();
});

$("goal-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const goal = $("goal").value.trim();
  const status = $("goal-status");
  const steps = Number($("goal-steps").value.trim());
  if (goal === "") {
    status.dataset.state = "error";
    status.textContent = "Write the goal first.";
    return;
  }
  if (!Number.isInteger(steps) || steps < 2) {
    status.dataset.state = "error";
    status.textContent = "The step limit is a whole number, at least 2.";
    return;
  }
  $("goal-button").disabled = true;
  try {
    const id = await invoke("task_create", { taskType: "PLANNING", payload: goal, maxSteps: steps });
    goalOf(id).goal = goal;
    status.dataset.state = "created";
    status.textContent = "Queued. The agent starts it shortly.";
    $("goal").value = "";
    selected = id;
  } catch (error) {
    status.dataset.state = "error";
    showError(status, error);
  } finally {
    $("goal-button").disabled = false;
  }
  refresh();
});

// ------------------------------------------------------------- live updates

on("task-progress", (p) => {
  if (p && typeof p.taskId === "string") progress.set(p.taskId, { step: p.step, maxSteps: p.maxSteps });
  refresh();
});
for (const name of TASK_EVENTS) {
  if (name !== "task-progress") on(name, () => refresh());
}

filter.addEventListener("change", () => {
  shownList = null;
  refresh();
});

refresh().then(() => { document.body.dataset.loaded = "true"; });
setInterval(() => {
  if (!document.hidden) refresh();
}, REFRESH_MS);
