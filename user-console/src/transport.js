// The page's way to the program: commands go out as POST requests to
// ipc://localhost/<command> with the JSON arguments as the body; the answer
// is the command's JSON value (status 200) or its error text (status 400,
// a JSON string), which invoke() rejects with. Events come in through one
// function that the program calls by script evaluation, in emission order.
(function () {
  "use strict";
  const listeners = new Map(); // event name -> Set of handlers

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
      }
    }
  }

  Object.defineProperty(window, "__kestroEvent", { value: deliver });
  Object.defineProperty(window, "kestro", { value: Object.freeze({ invoke, on }) });
})();
