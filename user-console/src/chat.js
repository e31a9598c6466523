// The chat page: one conversation at a time, each with a session id of its
// own. Enter sends the question; the answer grows with every "chat-token"
// of that session, is rendered as Markdown as it grows, and ends with
// "chat-complete" (or the command's answer), which also names the model.
// An error text takes the answer's place. One question is answered at a
// time.
import { renderMarkdown } from "./markdown.js";

const { invoke, on } = window.kestro;
const conversation = document.getElementById("conversation");
const form = document.getElementById("ask");
const question = document.getElementById("question");
const newConversation = document.getElementById("new-conversation");

// A version-4 UUID (the page may not be a secure context, so not randomUUID).
function newSessionId() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

let sessionId = newSessionId();
let pending = null; // the answer being written: {session, element, body, source}
conversation.dataset.session = sessionId;

function message(role) {
  const element = document.createElement("article");
  element.className = "message " + role;
  const body = document.createElement("div");
  body.className = "body";
  element.append(body);
  conversation.append(element);
  return { element, body };
}

function show(answer) {
  answer.element.dataset.source = answer.source;
  renderMarkdown(answer.body, answer.source);
  conversation.scrollTop = conversation.scrollHeight;
}

function settle(answer) {
  if (pending === answer) pending = null;
  question.disabled = false;
  question.focus();
}

function complete(answer, payload) {
  if (answer.element.dataset.state !== "streaming") return;
  answer.source = payload.response;
  show(answer);
  const model = document.createElement("footer");
  model.className = "model";
  model.textContent = payload.model || "";
  answer.element.append(model);
  answer.element.dataset.state = "done";
  settle(answer);
}

function failed(answer, error) {
  if (answer.element.dataset.state !== "streaming") return;
  answer.body.replaceChildren();
  answer.body.textContent = String(error);
  delete answer.element.dataset.source;
  answer.element.dataset.state = "error";
  settle(answer);
}

on("chat-token", (token) => {
  if (!pending || token.q !== pending.session) return;
  pending.source += token.t;
  show(pending);
});
on("chat-complete", (payload) => {
  if (pending && payload.session_id === pending.session) complete(pending, payload);
});

function send() {
  const text = question.value.trim();
  if (!text || pending) return;
  question.value = "";
  question.disabled = true;
  message("user").body.textContent = text;
  const answer = { session: sessionId, source: "", ...message("assistant") };
  answer.element.dataset.state = "streaming";
  pending = answer;
  invoke("submit_query", { text, sessionId: answer.session }).then(
    (value) => complete(answer, JSON.parse(value)),
    (error) => failed(answer, error),
  );
}

question.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    send();
  }
});
form.addEventListener("submit", (e) => {
  e.preventDefault();
  send();
});
newConversation.addEventListener("click", () => {
  if (pending) return;
  sessionId = newSessionId();
  conversation.dataset.session = sessionId;
  conversation.replaceChildren();
  question.focus();
});
