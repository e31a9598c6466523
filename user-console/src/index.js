// The home page: the backend's setup status (with Retry once it failed),
// the chat engine's state and alerts, hardware warnings and downloads.
import { showDownloads } from "./downloads.js";

const { invoke, on } = window.kestro;
const setup = document.getElementById("setup-status");
const retry = document.getElementById("setup-retry");
const engine = document.getElementById("engine-status");
const alerts = document.getElementById("engine-alerts");
const hardware = document.getElementById("hardware");
const warnings = document.getElementById("hardware-warning");

function showSetup(status) {
  setup.textContent = status.detail;
  setup.dataset.phase = status.phase;
  retry.hidden = status.phase !== "failed";
  retry.disabled = false;
}

function showEngine(state, text) {
  engine.dataset.state = state;
  engine.textContent = text;
}

function addAlert(text) {
  const item = document.createElement("li");
  item.textContent = text;
  alerts.prepend(item);
  while (alerts.children.length > 5) alerts.lastElementChild.remove();
}

function describeAlert(alert) {
  switch (alert.kind) {
    case "MODEL_PULL_RETRYING":
      return "Downloading " + alert.model + " failed; trying again (attempt " + alert.attempt + ").";
    case "MODEL_PULL_FAILED":
      return "Could not download " + alert.model + ": " + alert.reason;
    case "MODEL_UNAVAILABLE":
      return alert.message;
    default:
      return alert.message || alert.reason || alert.kind;
  }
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
on("system-status", (state) => showEngine(state === "READY" ? "ready" : "starting",
  state === "READY" ? "The chat engine is ready." : "The chat engine is starting…"));
on("model-loading", (p) => showEngine("loading", "Loading " + p.model + "…"));
on("model-ready", (p) => showEngine("ready", p.model + " is ready."));
on("system-error", (p) => {
  showEngine("error", "The chat engine cannot start.");
  addAlert(p.reason || p.kind);
});
on("governor-alert", (p) => addAlert(describeAlert(p)));
on("hardware-warning", showHardware);
showDownloads(document.getElementById("downloads"));

// A retry starts over from "Preparing…"; the boot's events follow. When the
// backend was no longer failed, nothing restarted: the status is read again.
retry.addEventListener("click", () => {
  showSetup({ phase: "preparing", detail: "Preparing\u2026" });
  invoke("retry_backend_setup").then(
    (started) => (started ? null : invoke("get_setup_status").then(showSetup)),
    (error) => {
      setup.textContent = String(error);
      retry.hidden = false;
    },
  );
});

invoke("get_setup_status").then(showSetup, (error) => { setup.textContent = String(error); });
