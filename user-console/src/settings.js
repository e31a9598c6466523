// The settings page: the chat model and its context window, local models,
// the chat provider (the API key is written, never read back), crash
// reporting and the graphics profile.
import { showDownloads } from "./downloads.js";

const { invoke, on } = window.kestro;
const $ = (id) => document.getElementById(id);

function report(element, error) {
  element.textContent = String(error);
  element.dataset.state = "error";
}

function option(select, value, label) {
  const item = document.createElement("option");
  item.value = value;
  item.textContent = label;
  select.append(item);
  return item;
}

function gigabytes(bytes) {
  return (bytes / 1e9).toFixed(1) + " GB";
}

// ---- the chat model ----
const activeModel = $("active-model");
const activeStatus = $("active-model-status");

async function loadActiveModel() {
  const [active, offers] = await Promise.all([invoke("get_active_model"), invoke("offered_chat_models")]);
  activeModel.replaceChildren();
  option(activeModel, "", "Automatic (" + active.tier_default + ")");
  for (const offer of offers) {
    option(activeModel, offer.name, offer.label + " — " + gigabytes(offer.download_bytes) + ", " + offer.peak_ram_gb + " GB memory");
  }
  if (active.override && ![...activeModel.options].some((o) => o.value === active.override)) {
    option(activeModel, active.override, active.override);
  }
  activeModel.value = active.override || "";
  activeStatus.textContent = "In use: " + active.active;
}

activeModel.addEventListener("change", () => {
  invoke("set_active_model", { model: activeModel.value }).then(loadActiveModel).then(loadContextWindow)
    .catch((error) => report(activeStatus, error));
});

// ---- the context window ----
const contextWindow = $("context-window");
const contextRunning = $("context-running");

async function loadContextWindow() {
  const reply = await invoke("get_context_window");
  contextWindow.replaceChildren();
  option(contextWindow, "auto", "Automatic (" + reply.auto_value + " tokens)");
  for (const choice of reply.choices) {
    const memory = choice.kv_mb === null ? "" : " — about " + choice.kv_mb + " MB of memory";
    option(contextWindow, String(choice.size), choice.size + " tokens" + memory);
  }
  contextWindow.value = reply.setting === "auto" ? "auto" : String(reply.effective);
  contextRunning.dataset.running = reply.running === null ? "" : String(reply.running);
  contextRunning.textContent = reply.running === null
    ? "The chat engine is not running."
    : reply.running + " tokens running with " + reply.model + ".";
}

contextWindow.addEventListener("change", () => {
  contextRunning.textContent = "Restarting the chat engine…";
  invoke("set_context_window", { value: contextWindow.value }).catch((error) => report(contextRunning, error));
});
on("model-ready", () => { loadContextWindow().catch((error) => report(contextRunning, error)); });

// ---- local models ----
const localModels = $("local-models");

async function loadLocalModels() {
  const models = await invoke("list_local_models");
  localModels.replaceChildren();
  if (models.length === 0) {
    const empty = document.createElement("li");
    empty.className = "empty";
    empty.textContent = "No model is downloaded.";
    localModels.append(empty);
  }
  for (const model of models) {
    const row = document.createElement("li");
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = model.name + (model.size ? " — " + gigabytes(model.size) : "");
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "Delete";
    remove.addEventListener("click", () => {
      remove.disabled = true;
      invoke("delete_local_model", { name: model.name }).then(loadLocalModels, (error) => report(name, error));
    });
    row.append(name, remove);
    localModels.append(row);
  }
}

$("download-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const name = $("download-name").value.trim();
  if (!name) return;
  invoke("download_bootstrap_model", { model: name }).then(loadLocalModels, (error) => report($("downloads"), error));
});
showDownloads($("downloads"));

// ---- the chat provider ----
const provider = $("chat-provider");
const baseUrl = $("chat-base-url");
const modelOverride = $("chat-model-override");
const apiKey = $("chat-api-key");
const providerStatus = $("provider-status");

async function loadProvider() {
  const [name, base, override] = await Promise.all(
    ["chat_provider", "chat_api_base_url", "chat_model_override"].map((key) => invoke("config_get", { key })));
  provider.value = name === "openai_compat" || name === "claude" ? name : "ollama";
  baseUrl.value = base || "";
  modelOverride.value = override || "";
}

$("provider-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  // An empty field leaves its setting as it is: an empty address or model
  // name would be used as one.
  const writes = [
    ["chat_provider", provider.value],
    ["chat_api_base_url", baseUrl.value.trim()],
    ["chat_model_override", modelOverride.value.trim()],
  ].filter(([key, value]) => key === "chat_provider" || value !== "");
  // The key is written only when one was typed, and the field is emptied.
  if (apiKey.value) writes.push(["chat_api_key", apiKey.value]);
  apiKey.value = "";
  try {
    for (const [key, value] of writes) await invoke("config_set", { key, value });
    providerStatus.dataset.state = "saved";
    providerStatus.textContent = "Saved.";
  } catch (error) {
    report(providerStatus, error);
  }
});

// ---- crash reporting ----
const crashReporting = $("crash-reporting");
crashReporting.addEventListener("change", () => {
  invoke("config_set", { key: "telemetry:crash_reporting_enabled", value: String(crashReporting.checked) })
    .catch((error) => { crashReporting.checked = !crashReporting.checked; console.error(error); });
});

// ---- graphics ----
function showProfile(profile) {
  const list = $("accel-profile");
  list.replaceChildren();
  for (const [key, value] of Object.entries(profile)) {
    const term = document.createElement("dt");
    term.textContent = key.replaceAll("_", " ");
    const detail = document.createElement("dd");
    detail.textContent = value === null ? "—" : String(value);
    list.append(term, detail);
  }
}

const loads = [
  loadActiveModel().catch((error) => report(activeStatus, error)),
  loadContextWindow().catch((error) => report(contextRunning, error)),
  loadLocalModels().catch((error) => report(localModels, error)),
  loadProvider().catch((error) => report(providerStatus, error)),
  invoke("config_get", { key: "telemetry:crash_reporting_enabled" })
    .then((value) => { crashReporting.checked = value === "true"; }, console.error),
  invoke("get_accel_profile").then(showProfile, (error) => report($("accel-profile"), error)),
];
Promise.all(loads).then(() => { document.body.dataset.loaded = "true"; });
