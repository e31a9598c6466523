// Answers are Markdown: parsed with marked, then sanitised with DOMPurify
// into a fragment that replaces the element's children. Nothing else on the
// pages is ever inserted as HTML.
//
// Only what Markdown itself produces survives: no style element or
// attribute, no form or form control, no class, id or data-* attribute (the
// window's drag region is a data attribute), so an answer can neither draw
// over the page with its styles or classes nor post what is typed into it.
// A task list's checkbox is a form control: it is dropped, its text stays.
import { marked } from "./marked.esm.js";
import DOMPurify from "./purify.es.js";

const MARKDOWN_TAGS = [
  "a", "blockquote", "br", "code", "del", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "img", "li", "ol", "p",
  "pre", "strong", "table", "tbody", "td", "th", "thead", "tr", "ul",
];
const MARKDOWN_ATTRIBUTES = ["href", "title", "src", "alt", "align", "start"];

export function renderMarkdown(element, source) {
  const html = marked.parse(source, { async: false, gfm: true });
  element.replaceChildren(
    DOMPurify.sanitize(html, {
      ALLOWED_TAGS: MARKDOWN_TAGS,
      ALLOWED_ATTR: MARKDOWN_ATTRIBUTES,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      RETURN_DOM_FRAGMENT: true,
    }),
  );
}
