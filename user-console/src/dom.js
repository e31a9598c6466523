// Small helpers of the pages: elements made with their text inserted as
// text, and the text of a command's error.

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

// A term and its value appended to a <dl> (or a fragment of one).
export function fact(list, name, value) {
  const detail = element("dd", "", value);
  detail.dataset.fact = name;
  list.append(element("dt", "", name), detail);
}

export function plural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}
