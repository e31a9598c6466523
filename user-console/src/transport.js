// The page's way to the program: commands go out as POST requests to
// ipc://localhost/<command> with the JSON arguments as the body; the answer
// is the command's JSON value (status 200) or its error text (status 400,
// a JSON string), which invoke() rejects with. Events come in through one
// function that the program calls by script evaluation, in emission order.
// Commands named "plugin:<plugin>|<command>" reach the window's own plugins
// (window, dialog, notification, ...), as far as the program allows them.
//
// The page's content-security policy violations and uncaught script errors
// are kept, in order, in a list that kestro.problems() answers a copy of.
//
// The window has no system frame: a press of the first button on an element
// marked data-kestro-drag-region (not on a control inside it) moves the
// window, and a double click there maximises or restores it.
(function () {
  "use strict";
  const listeners = new Map(); // event name -> Set of handlers
  const problems = [];

  window.addEventListener("securitypolicyviolation", (e) => {
    problems.push({ kind: "policy", directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
  window.addEventListener("error", (e) => {
    problems.push({ kind: "error", message: String(e.message), source: e.filename, line: e.lineno });
  });

  async function invoke(command, args) {
    const response = await fetch("ipc://localhost/" + encodeURIComponent(command), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args === undefined ? {} : args),
    });
    const value = await response.json();
    if (!response.ok) throw value;
    return value;
  }

  // Calls handler(payload) for every event named `event`; returns the
  // function that stops it.
  function on(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (e) {
        console.error("handler of " + event + " failed", e);
        problems.push({ kind: "error", message: "handler of " + event + " failed: " + e });
      }
    }
  }

  const DRAG_REGION = "[data-kestro-drag-region]";
  const CONTROLS = "button, a, input, select, textarea, [data-kestro-no-drag]";
  document.addEventListener("mousedown", (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (e.button !== 0 || !target || !target.closest(DRAG_REGION) || target.closest(CONTROLS)) return;
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.kestroWindow) return;
    e.preventDefault();
    handlers.kestroWindow.postMessage(e.detail >= 2 ? "toggle-maximize" : "drag");
  });

  Object.defineProperty(window, "__kestroEvent", { value: deliver });
  Object.defineProperty(window, "kestro", { value: Object.freeze({ invoke, on, problems: () => problems.slice() }) });
})();
