// The settings page: the chat model and its context window, local models,
// the chat provider (the API key is written, never read back), the vault
// PIN, web search and its key, personas, the learning figures, crash
// reporting and the graphics profile.
//
// Secrets typed here (the PIN, the API keys) are sent once and the field is
// emptied before the answer comes; they are never read back or shown.
import { element, errorText, fact, showError } from "./dom.js";
import { showDownloads } from "./downloads.js";

const { invoke, on } = window.kestro;
const $ = (id) => document.getElementById(id);

// An error in words; its code stays in the tooltip.
function report(element, error) {
  showError(element, error);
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
  activeStatus.textContent = "The local engine uses " + active.active + " when it runs.";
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
  if (reply.running === null) contextRunning.textContent = "The local engine is not running: the window applies when it starts.";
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

// A cloud service gets the questions and their passages: the page says so
// while one is chosen.
function showProviderPrivacy() {
  $("provider-privacy").hidden = provider.value === "ollama";
}
provider.addEventListener("change", showProviderPrivacy);

async function loadProvider() {
  const [name, base, override, key] = await Promise.all(
    ["chat_provider", "chat_api_base_url", "chat_model_override", "chat_api_key"].map((key) => invoke("config_get", { key })));
  // The stored key is never read back: only whether there is one.
  apiKey.placeholder = key ? "A key is saved; type a new one to replace it" : "The service's API key";
  provider.value = name === "openai_compat" || name === "claude" ? name : "ollama";
  baseUrl.value = base || "";
  modelOverride.value = override || "";
  showProviderPrivacy();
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
  if (apiKey.value) apiKey.placeholder = "A key is saved; type a new one to replace it";
  apiKey.value = "";
  try {
    for (const [key, value] of writes) await invoke("config_set", { key, value });
    providerStatus.dataset.state = "saved";
    providerStatus.textContent = "Saved.";
  } catch (error) {
    report(providerStatus, error);
  }
});

// ---- the vault PIN ----
const pinField = $("pin");
const pinStatus = $("pin-status");

function said(target, state, text) {
  target.dataset.state = state;
  target.textContent = text;
}

async function loadPinState() {
  const [length, status] = await Promise.all([invoke("identity_has_pin"), invoke("get_pin_status")]);
  const hasPin = length > 0;
  $("pin-state").dataset.hasPin = String(hasPin);
  // Setting is offered until a PIN exists (typed twice); then unlocking and
  // locking are.
  $("pin-set").hidden = hasPin;
  $("pin-confirm").hidden = hasPin;
  $("pin-unlock").hidden = !hasPin;
  $("pin-lock").hidden = !hasPin;
  $("pin-state").textContent = length > 0
    ? "A PIN guards the vault. Unlock it to let answers use your documents."
    : "No PIN is set yet. Set one (at least 4 characters) to open the vault.";
  const attempts = $("pin-attempts");
  attempts.dataset.remaining = String(status.remaining_attempts);
  attempts.dataset.lockout = String(status.lockout_secs_remaining);
  attempts.textContent = !hasPin ? ""
    : status.lockout_secs_remaining > 0
      ? "Too many wrong PINs: try again in " + status.lockout_secs_remaining + " seconds."
      : status.remaining_attempts + " attempts left before a lockout.";
}

// Takes the PIN out of the field before anything else happens.
function takePin() {
  const pin = pinField.value;
  pinField.value = "";
  return pin;
}

async function pinAction(command, needsPin, done) {
  const confirm = command === "identity_set_pin" ? $("pin-confirm").value : null;
  $("pin-confirm").value = "";
  const args = needsPin ? { pin: takePin() } : {};
  if (needsPin && args.pin === "") {
    said(pinStatus, "error", "Type the PIN first.");
    return;
  }
  if (confirm !== null && confirm !== args.pin) {
    said(pinStatus, "error", "The two PINs differ: type the same PIN in both fields.");
    return;
  }
  said(pinStatus, "busy", "");
  try {
    await invoke(command, args);
    said(pinStatus, "done", done);
    pinStatus.title = "";
  } catch (error) {
    // A wrong PIN is said once; the attempts left are on the line below.
    if (errorText(error).startsWith("WRONG_PIN")) {
      said(pinStatus, "error", "Wrong PIN.");
      pinStatus.title = errorText(error);
    } else {
      report(pinStatus, error);
    }
  }
  await loadPinState().catch((error) => said($("pin-attempts"), "error", errorText(error)));
}

$("pin-form").addEventListener("submit", (e) => {
  e.preventDefault();
  if ($("pin-set").hidden) pinAction("identity_unlock", true, "The vault is open.");
  else pinAction("identity_set_pin", true, "The PIN is set and the vault is open.");
});
$("pin-set").addEventListener("click", () => pinAction("identity_set_pin", true, "The PIN is set and the vault is open."));
$("pin-unlock").addEventListener("click", () => pinAction("identity_unlock", true, "The vault is open."));
$("pin-lock").addEventListener("click", () => pinAction("identity_lock", false, "The vault is locked."));

// ---- web search ----
const webSearch = $("web-search");
const webSearchStatus = $("web-search-status");

// The switch reads as the program reads it: off only for "0", "off" or
// "false" (any case, blanks around); anything else, or nothing, is on.
function isOn(value) {
  if (typeof value !== "string") return true;
  return !["0", "off", "false"].includes(value.trim().toLowerCase());
}

webSearch.addEventListener("change", async () => {
  const value = webSearch.checked ? "on" : "off";
  try {
    await invoke("config_set", { key: "web_search", value });
    said(webSearchStatus, value, webSearch.checked ? "Web search is on." : "Web search is off.");
  } catch (error) {
    webSearch.checked = !webSearch.checked;
    report(webSearchStatus, error);
  }
});

$("search-key-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const key = $("search-key").value.trim();
  $("search-key").value = "";
  const status = $("search-key-status");
  if (key === "") {
    said(status, "error", "Type the key first.");
    return;
  }
  try {
    await invoke("set_brave_api_key", { key });
    said(status, "saved", "Saved. Web searches now use Brave Search.");
  } catch (error) {
    report(status, error);
  }
});

// ---- personas ----
const personas = $("personas");
const personaStatus = $("persona-status");
const personaFields = {
  id: $("persona-id"), name: $("persona-name"), prompt: $("persona-prompt"),
  temperature: $("persona-temperature"), tools: $("persona-tools"), bias: $("persona-bias"),
};

function editPersona(persona) {
  personaFields.id.value = persona ? persona.id : "";
  personaFields.name.value = persona ? persona.name : "";
  personaFields.prompt.value = persona ? persona.system_prompt : "";
  personaFields.temperature.value = persona && persona.temperature !== null ? String(persona.temperature) : "";
  personaFields.tools.value = persona && persona.allowed_tools !== null ? persona.allowed_tools : "";
  personaFields.bias.value = persona && persona.rag_weight_bias !== null ? persona.rag_weight_bias : "";
  $("persona-save").textContent = persona ? "Save persona" : "Create persona";
  $("persona-cancel").hidden = !persona;
  $("persona-form").dataset.editing = persona ? persona.id : "";
  if (persona) personaFields.name.focus();
}

function personaButton(label, className, action) {
  const button = element("button", className, label);
  button.type = "button";
  button.addEventListener("click", async () => {
    try {
      await action(button);
    } catch (error) {
      report(personaStatus, error);
    }
  });
  return button;
}

function personaItem(persona) {
  const item = element("li", "persona");
  item.dataset.id = persona.id;
  item.dataset.active = String(persona.is_active);
  const head = element("div", "row");
  head.append(element("strong", "name", persona.name));
  if (persona.is_active) head.append(element("span", "active-mark note", "Active"));
  item.append(head, element("p", "prompt", persona.system_prompt));
  const details = [];
  if (persona.temperature !== null) details.push("temperature " + persona.temperature);
  details.push(persona.allowed_tools === null ? "every tool" : "tools " + persona.allowed_tools);
  if (persona.rag_weight_bias !== null) details.push("weights " + persona.rag_weight_bias);
  item.append(element("p", "details", details.join(" · ")));
  const actions = element("div", "row");
  if (!persona.is_active) {
    actions.append(personaButton("Activate", "activate", async () => {
      await invoke("overlay_activate", { id: persona.id });
      said(personaStatus, "done", "\u201c" + persona.name + "\u201d is the active persona.");
      await loadPersonas();
    }));
  }
  actions.append(personaButton("Edit", "edit", async () => editPersona(persona)));
  actions.append(personaButton("Delete", "delete", async (button) => {
    if (button.dataset.armed !== "true") {
      button.dataset.armed = "true";
      button.textContent = "Delete for good";
      return;
    }
    await invoke("overlay_delete", { id: persona.id });
    if (personaFields.id.value === persona.id) editPersona(null);
    said(personaStatus, "done", "Deleted.");
    await loadPersonas();
  }));
  item.append(actions);
  return item;
}

async function loadPersonas() {
  const list = await invoke("overlay_list");
  personas.replaceChildren(...list.map(personaItem));
  if (list.length === 0) personas.append(element("li", "empty", "No personas yet: answers use the built-in one."));
  personas.dataset.state = "answered";
}

$("persona-cancel").addEventListener("click", () => editPersona(null));
$("persona-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const args = { name: personaFields.name.value, systemPrompt: personaFields.prompt.value };
  if (personaFields.id.value !== "") args.id = personaFields.id.value;
  const temperature = personaFields.temperature.value.trim();
  if (temperature !== "") {
    const value = Number(temperature);
    if (!Number.isFinite(value)) {
      said(personaStatus, "error", "The temperature must be a number.");
      return;
    }
    args.temperature = value;
  }
  if (personaFields.tools.value.trim() !== "") args.allowedTools = personaFields.tools.value;
  if (personaFields.bias.value.trim() !== "") args.ragWeightBias = personaFields.bias.value;
  try {
    await invoke("overlay_create", args);
    said(personaStatus, "saved", args.id ? "Saved." : "Created.");
    editPersona(null);
    await loadPersonas();
  } catch (error) {
    report(personaStatus, error);
  }
});

// ---- learning ----
const COUNTS = [
  ["response", "Answers written"], ["regenerate", "Answers asked again"], ["thumb_up", "Thumbs up"],
  ["thumb_down", "Thumbs down"], ["cache_hit", "Answered from the cache"], ["cache_miss", "Cache misses"],
  ["intent_sync", "Routed by the rules"], ["intent_knn", "Routed by learned examples"],
  ["intent_default", "Routed by default"],
];
const RATES = [
  ["intent_memory_hit_rate", "Learned-example routing"], ["semantic_cache_hit_rate", "Cache answers"],
  ["regenerate_rate", "Asked again per answer"], ["thumbs_up_ratio", "Thumbs up of all thumbs"],
];

async function loadLearning() {
  const metrics = await invoke("get_learning_metrics");
  $("learning-window").textContent = "The last " + metrics.window_days + " days.";
  const list = document.createDocumentFragment();
  for (const [key, label] of COUNTS) fact(list, label, String(metrics.counts[key] ?? 0));
  for (const [key, label] of RATES) {
    const rate = metrics.rates[key];
    fact(list, label, rate === null || rate === undefined ? "—" : Math.round(rate * 100) + " %");
  }
  $("learning-metrics").replaceChildren(list);
}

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
  const tiers = { None: "No graphics card in use", Mid: "Mid-range graphics card", High: "Powerful graphics card" };
  const yes = (on) => (on ? "On" : "Off");
  const rows = [
    ["Graphics", tiers[profile.gpu_tier] || profile.gpu_tier],
    ["Graphics card", profile.gpu_name || "None found"],
    ["Graphics memory", profile.vram_mb > 0 ? (profile.vram_mb / 1024).toFixed(1) + " GB" : "—"],
    ["Cards", String(profile.gpu_count)],
    ["Acceleration", profile.gpu_backend || "The processor only"],
    ["Flash attention", yes(profile.flash_attention)],
    ["Speculative decoding", yes(profile.speculative_decode)],
    ["Model precision", profile.quant_level || "—"],
  ];
  for (const [label, value] of rows) fact(list, label, value);
}

const loads = [
  loadActiveModel().catch((error) => report(activeStatus, error)),
  loadContextWindow().catch((error) => report(contextRunning, error)),
  loadLocalModels().catch((error) => {
    // Ollama keeps the local models: without it there is no list.
    const note = element("li", "empty", "Ollama does not answer, so no local model can be listed or downloaded. " +
      "Install Ollama (from ollama.com) or start it, then open this page again.");
    note.title = errorText(error);
    localModels.replaceChildren(note);
  }),
  loadProvider().catch((error) => report(providerStatus, error)),
  invoke("config_get", { key: "telemetry:crash_reporting_enabled" })
    .then((value) => { crashReporting.checked = value === "true"; }, console.error),
  invoke("get_accel_profile").then(showProfile, (error) => report($("accel-profile"), error)),
  loadPinState().catch((error) => report($("pin-attempts"), error)),
  invoke("config_get", { key: "web_search" }).then((value) => { webSearch.checked = isOn(value); },
    (error) => report(webSearchStatus, error)),
  loadPersonas().catch((error) => report(personaStatus, error)),
  loadLearning().catch((error) => report($("learning-metrics"), error)),
];
Promise.all(loads).then(() => { document.body.dataset.loaded = "true"; });
