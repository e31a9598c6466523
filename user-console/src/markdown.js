// Answers are Markdown: parsed with marked, then sanitised with DOMPurify
// into a fragment that replaces the element's children. Nothing else on the
// pages is ever inserted as HTML.
import { marked } from "./marked.esm.js";
import DOMPurify from "./purify.es.js";

export function renderMarkdown(element, source) {
  const html = marked.parse(source, { async: false, gfm: true });
  element.replaceChildren(DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true }));
}
