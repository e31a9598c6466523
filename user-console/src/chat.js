// The chat page: the conversations on the left (pinned first, then the
// newest; the archived ones folded away below), one conversation on the
// right. Enter (or the Send button) sends the question with the conversation's session id and
// type; the answer grows with every "chat-token" of that session, is
// rendered as Markdown as it grows, and ends with the command's answer (or
// "chat-complete"), which also names the model and the sources. Answers
// made without a model (direct, ground-truth and cached answers) send no
// event: the command's answer alone brings them. An error text takes the
// answer's place. One question is answered at a time.
//
// Under each answer: its sources (a document with its page, opened with
// the document's application; a web page with its address, opened in the
// default browser; the web search last), thumbs up and down, and
// "Regenerate". A tool that needs the user's consent is named in a notice;
// nothing runs.
//
// Two notices speak of where questions go: with a cloud chat service set,
// one above the conversation says that questions and the passages found for
// them are sent to it; and the first answer of a conversation made while the
// vault is locked (the answer says so) is preceded by one saying that
// answers do not use the documents until the vault is unlocked.
//
// The open conversation and a question still waiting for its answer are
// kept for this window (sessionStorage), so a page reloaded while the
// answer is made shows it when it is ready, through get_pending_response.
//
// Text from the program, a model, the web or a document is inserted as
// text; only the answer's own Markdown goes through the renderer and
// sanitiser.
import { element, errorItem, errorText, openButton, openVaultFile, showError } from "./dom.js";
import { renderMarkdown } from "./markdown.js";

const { invoke, on } = window.kestro;
const $ = (id) => document.getElementById(id);
const conversation = $("conversation");
const question = $("question");
const sessionList = $("session-list");
const archivedList = $("archived-list");
const sessionsStatus = $("sessions-status");

const KEPT = "kestro.chat";
const POLL_MS = 1000;
const TYPE_LABELS = { chat: "Chat", knowledge: "Knowledge", planning: "Planning", agent: "Agent" };

// A version-4 UUID (the page may not be a secure context, so not randomUUID).
function newSessionId() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// ------------------------------------------------------------- kept state

function readKept() {
  try {
    return JSON.parse(sessionStorage.getItem(KEPT)) || {};
  } catch {
    return {};
  }
}

function keep() {
  try {
    sessionStorage.setItem(KEPT, JSON.stringify({ sessionId, sessionType, waiting }));
  } catch {
    // Storage refused: a reload starts a new conversation.
  }
}

let sessionId = null;
let sessionType = "chat";
let waiting = null; // the question whose answer is awaited: {session, question, answered}
let pending = null; // the answer being written: {session, question, element, body, source}
let answeredCount = 0; // answers shown in the open conversation

// ------------------------------------------------------------- messages

function userMessage(text) {
  const item = element("article", "message user");
  item.append(element("div", "body", text));
  conversation.append(item);
  return item;
}

function assistantMessage(questionText) {
  const item = element("article", "message assistant");
  const body = element("div", "body");
  const notices = element("div", "tool-notices");
  const citations = element("ul", "citations");
  citations.hidden = true;
  const foot = element("footer", "answer-foot");
  const model = element("span", "model");
  foot.append(model);
  item.append(body, notices, citations, foot);
  conversation.append(item);
  return { element: item, body, notices, citations, foot, model, question: questionText, source: "" };
}

function scrollDown() {
  conversation.scrollTop = conversation.scrollHeight;
}

function show(answer) {
  answer.element.dataset.source = answer.source;
  renderMarkdown(answer.body, answer.source);
  scrollDown();
}

// ------------------------------------------------------------- sources

function isWebAddress(text) {
  return typeof text === "string" && /^https?:\/\//i.test(text);
}

function vaultCitation(c) {
  const item = element("li", "citation vault");
  item.dataset.kind = "vault";
  item.dataset.path = c.source_path;
  const page = Number.isInteger(c.page) && c.page > 0 ? c.page : null;
  if (page !== null) item.dataset.page = String(page);
  const status = element("span", "open-status");
  const label = page === null ? c.filename : c.filename + ", page " + page;
  item.append(openButton(label, "open-citation", status, () => openVaultFile(c.source_path, page)));
  if (typeof c.ocr_language === "string" && c.ocr_language !== "") {
    item.append(element("span", "ocr", "OCR (" + c.ocr_language + ")"));
  }
  item.append(status);
  return item;
}

function webCitation(c) {
  const item = element("li", "citation web");
  item.dataset.kind = "web";
  item.dataset.address = c.source_path;
  item.append(element("span", "title", c.filename), element("span", "address", c.source_path));
  if (isWebAddress(c.source_path)) {
    const status = element("span", "open-status");
    const open = () => invoke("plugin:shell|open", { path: c.source_path }).then(() => "opened");
    item.append(openButton("Open", "open-citation", status, open), status);
  }
  return item;
}

function webQuery(c) {
  const item = element("li", "citation web-query");
  item.dataset.kind = "web_query";
  item.append(element("span", "label", "Searched the web for "), element("q", "query", c.query));
  return item;
}

// Documents first (each document page once), then web pages, then the web
// search itself.
function showCitations(answer, citations) {
  const vault = [];
  const web = [];
  const queries = [];
  const seen = new Set();
  for (const c of Array.isArray(citations) ? citations : []) {
    if (!c || typeof c !== "object") continue;
    if (c.kind === "web_query" && typeof c.query === "string") {
      queries.push(webQuery(c));
    } else if (typeof c.source_path === "string" && typeof c.filename === "string") {
      if (typeof c.chunk_id === "number" && c.chunk_id < 0) {
        web.push(webCitation(c));
      } else {
        const key = JSON.stringify([c.source_path, c.page ?? null, c.ocr_language ?? null]);
        if (seen.has(key)) continue;
        seen.add(key);
        vault.push(vaultCitation(c));
      }
    }
  }
  answer.citations.replaceChildren(...vault, ...web, ...queries.slice(-1));
  answer.citations.hidden = answer.citations.childElementCount === 0;
}

// ------------------------------------------------------------- feedback

function feedbackButtons(answer) {
  const status = element("span", "feedback-status");
  const thumb = (positive) => {
    const button = element("button", positive ? "thumb-up" : "thumb-down", positive ? "\u25B2 Good" : "\u25BC Poor");
    button.type = "button";
    button.title = positive ? "Thumbs up: a good answer" : "Thumbs down: a poor answer";
    button.addEventListener("click", async () => {
      status.dataset.state = "sending";
      status.textContent = "";
      try {
        await invoke("submit_message_feedback", { queryText: answer.question, positive });
        status.dataset.state = "sent";
        status.textContent = "Thanks, noted.";
      } catch (error) {
        status.dataset.state = "error";
        showError(status, error);
      }
    });
    return button;
  };
  const again = element("button", "regenerate", "Regenerate");
  again.type = "button";
  again.addEventListener("click", async () => {
    if (pending) return;
    try {
      await invoke("record_learning_event", { kind: "regenerate" });
    } catch (error) {
      console.error(error);
    }
    ask(answer.question);
  });
  answer.foot.append(thumb(true), thumb(false), again, status);
}

// ------------------------------------------------------------- answers

const CLOUD_SERVICES = { openai_compat: "an OpenAI-compatible service", claude: "Anthropic Claude" };
const LOCKED_NOTICE = "The vault is locked: answers do not use your documents until you unlock it " +
  "(Vault page or Settings \u2192 Vault PIN).";
const DAMAGED_NOTICE = 'The vault file is damaged, so this answer does not use your documents. ' +
    'Restore a backup, or restart KESTRO to check the file again.';
const lockNoticeShown = new Set(); // the conversations that showed it

async function showCloudNotice() {
  const provider = await invoke("config_get", { key: "chat_provider" });
  const notice = $("cloud-notice");
  const service = CLOUD_SERVICES[provider];
  notice.hidden = !service;
  notice.dataset.provider = service ? provider : "";
  notice.textContent = service
    ? "Answers come from " + service + ": your questions and the passages found in your documents for them " +
      "are sent to it."
    : "";
}

function lockNotice(answer) {
  const session = answer.session ?? sessionId;
  if (lockNoticeShown.has(session)) return;
  lockNoticeShown.add(session);
  const notice = element("p", "notice vault-locked", LOCKED_NOTICE);
  answer.element.before(notice);
}

// An answer made while the vault file is damaged did not use the documents.
function damageNotice(answer) {
  answer.element.before(element('p', 'notice vault-damaged', DAMAGED_NOTICE));
}

function finishAnswer(answer, payload) {
  if (payload.vault_locked === true) lockNotice(answer);
  if (payload.vault_damaged === true) damageNotice(answer);
  answer.source = typeof payload.response === "string" ? payload.response : "";
  show(answer);
  answer.model.textContent = payload.model || "";
  showCitations(answer, payload.citations);
  if (answer.question) feedbackButtons(answer);
  answer.element.dataset.state = "done";
  answeredCount += 1;
}

function settle(answer) {
  if (pending === answer) pending = null;
  if (waiting && waiting.session === answer.session) {
    waiting = null;
    keep();
  }
  question.disabled = false;
  question.focus();
  readSessions();
}

// `by`: what brought the answer ("command", "event" or "pending").
function complete(answer, payload, by) {
  if (answer.element.dataset.state !== "streaming") return;
  answer.element.dataset.completedBy = by;
  finishAnswer(answer, payload);
  settle(answer);
}

// A page being left drops its requests: their failure is no answer, and the
// question stays awaited for the next load.
let leaving = false;
window.addEventListener("pagehide", () => { leaving = true; });
window.addEventListener("beforeunload", () => { leaving = true; });

// What to do after a failed answer, by the failure's kind.
function nextStep(text) {
  if (text.startsWith("VAULT_LOCKED")) return "Unlock the vault (Vault page or Settings), then ask again.";
  if (/^(CLOUD_UNREACHABLE|CLOUD_ERROR|CLOUD_PARSE|CLOUD_EMPTY)/.test(text)) {
    return "Check the cloud provider's address and key in Settings, then ask again.";
  }
  if (/model|llama|engine|connect|unreachable|timed out/i.test(text)) {
    return "Check on the Home page that a chat engine answers, then ask again.";
  }
  return "Ask again; if it keeps failing, the log has the details.";
}

function failed(answer, error) {
  if (leaving || answer.element.dataset.state !== "streaming") return;
  answer.body.replaceChildren();
  // The failure in words and what to do next; its code is the tooltip.
  showError(answer.body, error);
  answer.body.textContent += " " + nextStep(errorText(error));
  delete answer.element.dataset.source;
  answer.element.dataset.state = "error";
  settle(answer);
}

function startAnswer(session, questionText) {
  const answer = assistantMessage(questionText);
  answer.session = session;
  answer.element.dataset.state = "streaming";
  pending = answer;
  question.disabled = true;
  return answer;
}

on("chat-token", (token) => {
  if (!pending || token.q !== pending.session) return;
  pending.source += token.t;
  show(pending);
});
on("chat-complete", (payload) => {
  if (pending && payload.session_id === pending.session) complete(pending, payload, "event");
});
on("tool-confirm-required", (p) => {
  if (!pending || !p || p.sessionId !== pending.session) return;
  const notice = element("p", "tool-notice");
  notice.dataset.tool = String(p.toolId);
  notice.append(
    element("strong", "tool", String(p.toolId)),
    element("span", "", " needs your confirmation and was not run: "),
    element("span", "description", String(p.description ?? "")),
  );
  pending.notices.append(notice);
});

function ask(text) {
  if (!text || pending) return;
  const session = sessionId;
  userMessage(text);
  const answer = startAnswer(session, text);
  waiting = { session, question: text, answered: answeredCount };
  keep();
  invoke("submit_query", { text, sessionId: session, sessionType }).then(
    (payload) => complete(answer, payload, "command"),
    (error) => failed(answer, error),
  );
}

function send() {
  const text = question.value.trim();
  if (!text || pending) return;
  question.value = "";
  ask(text);
}

// ------------------------------------------------------------- a conversation

function showHead() {
  const entry = shownSessions.find((s) => (s.session_id ?? "default") === sessionId);
  $("conversation-title").textContent = entry && entry.title ? entry.title : "New conversation";
  $("conversation-type").textContent = TYPE_LABELS[sessionType] || sessionType;
  conversation.dataset.session = sessionId;
  conversation.dataset.sessionType = sessionType;
  for (const item of document.querySelectorAll(".session-list li.session")) {
    item.classList.toggle("open", item.dataset.session === sessionId);
  }
}

function startNew(type) {
  if (pending) return;
  sessionId = newSessionId();
  sessionType = type;
  answeredCount = 0;
  waiting = null;
  keep();
  conversation.replaceChildren();
  showHead();
  question.focus();
}

// Waits for the answer to a question asked before the page was reloaded: it
// is ready once the conversation holds more answers than it did then.
async function awaitAnswer(answer, kept) {
  while (pending === answer) {
    try {
      const rows = await invoke("load_session", { sessionId: kept.session });
      if (rows.filter((r) => r.role === "assistant").length > kept.answered) {
        const payload = await invoke("get_pending_response", { sessionId: kept.session });
        if (payload) complete(answer, payload, "pending");
        return;
      }
    } catch (error) {
      console.error(error);
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

async function openSession(id, type, kept) {
  if (pending) return;
  sessionId = id;
  sessionType = type || "chat";
  waiting = kept || null;
  keep();
  showHead();
  conversation.replaceChildren();
  conversation.dataset.state = "loading";
  let rows = [];
  let latest = null;
  try {
    [rows, latest] = await Promise.all([
      invoke("load_session", { sessionId: id }),
      invoke("get_pending_response", { sessionId: id }),
    ]);
  } catch (error) {
    conversation.append(errorItem("p", error));
  }
  if (sessionId !== id) return;
  conversation.replaceChildren();
  answeredCount = 0;
  let asked = "";
  let last = null;
  for (const row of rows) {
    if (row.role === "user") {
      asked = row.content;
      userMessage(row.content);
    } else if (row.role === "assistant") {
      last = assistantMessage(asked);
      finishAnswer(last, { response: row.content, model: row.model, citations: row.citations });
      asked = "";
    }
  }
  if (last && latest && latest.response === last.source && !last.citations.childElementCount) {
    showCitations(last, latest.citations);
  }
  if (waiting && waiting.session === id) {
    if (answeredCount > waiting.answered) {
      // Answered while the page was away: the newest answer is that one.
      if (last) last.element.dataset.completedBy = "pending";
      waiting = null;
      keep();
    } else {
      userMessage(waiting.question);
      const answer = startAnswer(id, waiting.question);
      answer.element.dataset.restored = "true";
      awaitAnswer(answer, waiting);
    }
  }
  conversation.dataset.state = "loaded";
  scrollDown();
}

// ------------------------------------------------------------- the lists

let shownSessions = [];
let confirmAction = null;

function sessionKey(entry) {
  return entry.session_id ?? "default";
}

function actionButton(label, className, action) {
  const button = element("button", className, label);
  button.type = "button";
  button.addEventListener("click", async (e) => {
    e.stopPropagation();
    sessionsStatus.textContent = "";
    delete sessionsStatus.dataset.state;
    try {
      await action();
    } catch (error) {
      sessionsStatus.dataset.state = "error";
      showError(sessionsStatus, error);
    }
    await readSessions();
  });
  return button;
}

function askToConfirm(text, label, action) {
  $("confirm-text").textContent = text;
  $("confirm-yes").textContent = label;
  confirmAction = action;
  $("confirm-box").hidden = false;
}

function renameForm(item, entry) {
  const form = element("form", "rename");
  const field = element("input", "rename-name");
  field.type = "text";
  field.value = entry.title;
  field.setAttribute("aria-label", "Name");
  const save = element("button", "rename-save", "Save");
  save.type = "submit";
  const cancel = element("button", "rename-cancel", "Cancel");
  cancel.type = "button";
  cancel.addEventListener("click", () => readSessions(true));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      await invoke("rename_session", { sessionId: sessionKey(entry), name: field.value.trim() });
    } catch (error) {
      sessionsStatus.dataset.state = "error";
      showError(sessionsStatus, error);
    }
    readSessions(true);
  });
  form.append(field, save, cancel);
  item.querySelector(".session-open").replaceWith(form);
  field.focus();
}

function sessionItem(entry, archived) {
  const key = sessionKey(entry);
  const type = archived ? null : (entry.session_type || "chat");
  const item = element("li", "session");
  item.dataset.session = key;
  if (type) item.dataset.type = type;
  if (entry.is_pinned) item.dataset.pinned = "true";
  if (key === sessionId) item.classList.add("open");
  const open = element("button", "session-open");
  open.type = "button";
  open.append(element("span", "title", entry.title || "Untitled"));
  if (type) open.append(element("span", "session-type", TYPE_LABELS[type] || type));
  if (entry.is_pinned) open.append(element("span", "pin-mark", "Pinned"));
  open.addEventListener("click", () => openSession(key, type || "chat"));
  const actions = element("div", "session-actions");
  if (archived) {
    actions.append(actionButton("Restore", "unarchive", () => invoke("unarchive_session", { sessionId: key })));
  } else {
    actions.append(
      actionButton(entry.is_pinned ? "Unpin" : "Pin", "pin",
        () => invoke("pin_session", { sessionId: key, pinned: !entry.is_pinned })),
      actionButton("Rename", "rename-button", async () => renameForm(item, entry)),
      actionButton("Archive", "archive", () => invoke("archive_session", { sessionId: key })),
    );
  }
  const remove = element("button", "delete", "Delete");
  remove.type = "button";
  remove.addEventListener("click", () => askToConfirm(
    "Delete the conversation \u201c" + (entry.title || "Untitled") + "\u201d and all its messages?", "Delete",
    async () => {
      await invoke("delete_chat_session", { sessionId: key });
      if (key === sessionId) startNew(sessionType);
    }));
  actions.append(remove);
  item.append(open, actions);
  return item;
}

// The lists, read again; not while a name is being edited (unless `force`).
async function readSessions(force) {
  if (force !== true && document.querySelector(".session-list form.rename")) return;
  try {
    const [active, archived] = await Promise.all([invoke("get_chat_sessions", {}), invoke("get_archived_sessions", {})]);
    shownSessions = active;
    sessionList.replaceChildren(...active.map((s) => sessionItem(s, false)));
    if (active.length === 0) sessionList.append(element("li", "empty", "No conversations yet."));
    archivedList.replaceChildren(...archived.map((s) => sessionItem(s, true)));
    if (archived.length === 0) archivedList.append(element("li", "empty", "Nothing archived."));
    sessionList.dataset.state = archivedList.dataset.state = "answered";
    if (sessionId !== null) showHead();
  } catch (error) {
    sessionList.replaceChildren(errorItem("li", error));
    sessionList.dataset.state = "failed";
  }
}

$("confirm-yes").addEventListener("click", async () => {
  const action = confirmAction;
  confirmAction = null;
  $("confirm-box").hidden = true;
  if (!action) return;
  try {
    await action();
  } catch (error) {
    sessionsStatus.dataset.state = "error";
    showError(sessionsStatus, error);
  }
  readSessions();
});
$("confirm-no").addEventListener("click", () => {
  confirmAction = null;
  $("confirm-box").hidden = true;
});
$("clear-history").addEventListener("click", () => askToConfirm(
  "Delete every conversation and all their messages?", "Delete all",
  async () => {
    await invoke("clear_chat_history", {});
    startNew(sessionType);
  }));

// ------------------------------------------------------------- input

question.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    send();
  }
});
$("ask").addEventListener("submit", (e) => {
  e.preventDefault();
  send();
});
$("new-conversation").addEventListener("click", () => startNew($("session-type").value));

// ------------------------------------------------------------- start

async function start() {
  await readSessions();
  const kept = readKept();
  if (typeof kept.sessionId === "string" && kept.sessionId !== "") {
    const type = typeof kept.sessionType === "string" ? kept.sessionType : "chat";
    const wait = kept.waiting && kept.waiting.session === kept.sessionId ? kept.waiting : null;
    await openSession(kept.sessionId, type, wait);
  } else {
    startNew("chat");
  }
}
Promise.all([start(), showCloudNotice().catch(console.error)])
  .finally(() => { document.body.dataset.loaded = "true"; });
