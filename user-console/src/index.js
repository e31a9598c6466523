// The home page: the backend's setup status (with Retry once it failed),
// which chat engine answers (or, when none can, the two ways to get one),
// hardware warnings and downloads.
//
// The engine is read from the settings and the program's state whenever
// something may have changed it (the page's load, "model-ready",
// "system-status", an alert that the local engine cannot start): a cloud
// provider that is set answers; otherwise the local engine does once it
// runs. The program's own texts of a failure stay in the tooltip; the page
// says in words what happened and what to do.
import { showDownloads } from "./downloads.js";

const { invoke, on } = window.kestro;
const setup = document.getElementById("setup-status");
const retry = document.getElementById("setup-retry");
const engine = document.getElementById("engine-status");
const help = document.getElementById("engine-help");
const alerts = document.getElementById("engine-alerts");
const hardware = document.getElementById("hardware");
const warnings = document.getElementById("hardware-warning");

const CLOUD_SERVICES = { openai_compat: "an OpenAI-compatible service", claude: "Anthropic Claude" };

function showSetup(status) {
  setup.textContent = status.detail;
  setup.dataset.phase = status.phase;
  retry.hidden = status.phase !== "failed";
  retry.disabled = false;
}

function showEngine(state, text, why) {
  engine.dataset.state = state;
  engine.textContent = text;
  engine.title = why || "";
  help.hidden = state !== "none";
}

function addAlert(text, why) {
  const item = document.createElement("li");
  item.textContent = text;
  if (why) item.title = why;
  alerts.prepend(item);
  while (alerts.children.length > 5) alerts.lastElementChild.remove();
}

function describeAlert(alert) {
  switch (alert.kind) {
    case "MODEL_PULL_RETRYING":
      return "Downloading " + alert.model + " failed; trying again (attempt " + alert.attempt + ").";
    case "MODEL_PULL_FAILED":
      return "Could not download " + alert.model + ". Check the network and try again in Settings.";
    default:
      return "The chat engine reported a problem; the log has the details.";
  }
}

// Why the local engine cannot run (the program's text, for the tooltip), or
// null while it may still start.
let localBlocked = null;

function serviceHost(base) {
  try {
    return new URL(base).host;
  } catch {
    return "";
  }
}

async function cloudEngine(provider) {
  const [base, model] = await Promise.all(
    ["chat_api_base_url", "chat_model_override"].map((key) => invoke("config_get", { key })));
  let text = "Answers come from " + CLOUD_SERVICES[provider];
  const host = provider === "openai_compat" ? serviceHost(base || "https://api.openai.com/v1") : "";
  if (host) text += " at " + host;
  text += model ? " with the model " + model + "." : " with its default model.";
  return text;
}

let refreshes = 0; // only the newest read shows its result

async function refreshEngine() {
  const n = ++refreshes;
  const current = () => n === refreshes;
  const provider = await invoke("config_get", { key: "chat_provider" }).catch(() => null);
  if (CLOUD_SERVICES[provider]) {
    const text = await cloudEngine(provider);
    if (current()) showEngine("ready", text);
    return;
  }
  // The running engine's state waits while a start is under way; whether
  // Ollama answers is known sooner.
  const running = invoke("get_context_window").catch(() => null);
  // The local engine needs Ollama: when it does not answer, the local
  // engine cannot start until it is installed (or started).
  if (localBlocked === null) {
    await invoke("list_local_models").catch((error) => { localBlocked = String(error); });
  }
  if (localBlocked !== null && current()) showEngine("none", "No chat engine is running.", localBlocked);
  const context = await running;
  if (!current()) return;
  if (context && context.running !== null) {
    showEngine("ready", "Answers come from the local engine with " + context.model + ".");
  } else if (localBlocked === null) {
    showEngine("starting", "The local engine is starting" + (context ? " with " + context.model : "") + "\u2026");
  }
}

function refresh() {
  refreshEngine().catch((error) => showEngine("error", "The chat engine's state could not be read.", String(error)));
}

function showHardware(facts) {
  const lines = [];
  if (facts.under_spec || facts.gpu_tier === "None") {
    lines.push("No supported graphics card was found: answers come from the processor and will be slow.");
  }
  if (!facts.disk_space_ok) {
    lines.push("Low disk space: " + (facts.free_bytes / 1e9).toFixed(1) + " GB free is not enough for the chat model.");
  }
  if (!facts.bootstrap_model_ready) lines.push("The chat engine is not ready yet.");
  warnings.replaceChildren(...lines.map((text) => {
    const item = document.createElement("li");
    item.textContent = text;
    return item;
  }));
  hardware.hidden = lines.length === 0;
}

on("setup-status", showSetup);
on("system-status", refresh);
on("model-loading", (p) => showEngine("loading", "Loading " + p.model + "\u2026"));
on("model-ready", () => {
  localBlocked = null;
  refresh();
});
on("system-error", (p) => {
  localBlocked = p.reason || p.kind || "";
  refresh();
});
on("governor-alert", (p) => {
  if (p.kind === "MODEL_UNAVAILABLE") {
    localBlocked = p.message || "";
    refresh();
    return;
  }
  addAlert(describeAlert(p), p.reason || p.message);
});
on("hardware-warning", showHardware);
showDownloads(document.getElementById("downloads"));

// A retry starts over from "Preparing…"; the boot's events follow. When the
// backend was no longer failed, nothing restarted: the status is read again.
retry.addEventListener("click", () => {
  showSetup({ phase: "preparing", detail: "Preparing\u2026" });
  invoke("retry_backend_setup").then(
    (started) => (started ? null : invoke("get_setup_status").then(showSetup)),
    (error) => {
      setup.textContent = "The backend could not be started again. The log has the details.";
      setup.title = String(error);
      retry.hidden = false;
    },
  );
});

invoke("get_setup_status").then(showSetup, (error) => {
  setup.textContent = "The backend's state could not be read.";
  setup.title = String(error);
});
refresh();
