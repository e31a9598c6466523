// Small helpers of the pages: elements made with their text inserted as
// text, the text of a command's error, and the buttons that open a file or
// an address.

// A new `tag` element with the class and, when given, the text as its only
// child text node.
export function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A command's error as text (the program answers errors as JSON strings).
export function errorText(error) {
  return typeof error === "string" ? error : String(error && error.message ? error.message : error);
}

// A command's error for a person to read: the text without its leading
// upper-case code ("VAULT_LOCKED: …"), which goes to `target`'s tooltip.
export function showError(target, error) {
  const text = errorText(error);
  const m = /^([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+):\s*/.exec(text);
  target.title = m ? m[1] : "";
  target.textContent = m ? text.slice(m[0].length) || text : text;
}

// A new `tag` element of class "error" showing `error` as showError does.
export function errorItem(tag, error) {
  const e = element(tag, "error");
  showError(e, error);
  return e;
}

// A term and its value appended to a <dl> (or a fragment of one).
export function fact(list, name, value) {
  const detail = element("dd", "", value);
  detail.dataset.fact = name;
  list.append(element("dt", "", name), detail);
}

export function plural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}

// A button that opens something: `open()` answers "opened" or "revealed"
// (the file shown in its folder); the outcome, or the error, goes to
// `status` as its text and its data-state.
export function openButton(label, className, status, open) {
  const button = element("button", className, label);
  button.type = "button";
  button.addEventListener("click", async () => {
    status.dataset.state = "opening";
    status.textContent = "";
    try {
      const how = await open();
      status.dataset.state = how;
      status.textContent = how === "revealed" ? "Shown in its folder." : "Opened.";
    } catch (error) {
      const locked = errorText(error).startsWith("VAULT_LOCKED");
      status.dataset.state = locked ? "locked" : "error";
      status.textContent = locked ? "The vault is locked: unlock it to open the document." : errorText(error);
    }
  });
  return button;
}

// Opens a vault document (at its 1-based page when there is one).
export function openVaultFile(path, page) {
  const args = { path };
  if (Number.isInteger(page) && page > 0) args.page = page;
  return window.kestro.invoke("open_vault_file", args);
}
