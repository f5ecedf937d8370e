// The one place where HTML text reaches the DOM. The text is parsed into an inert document
// (nothing in it runs or loads) by the purifier, and only an allowed set of elements and
// attributes is kept; everything else is dropped, its text kept unless the element only holds
// code, styling or a form control's value.
import DOMPurify, { type Config, type DOMPurify as Purifier } from "dompurify";

const allowedElements = [
  "a", "b", "blockquote", "br", "code", "del", "div", "em", "h1", "h2", "h3", "h4", "h5", "h6",
  "hr", "i", "kbd", "li", "ol", "p", "pre", "s", "span", "strong", "sub", "sup", "table", "tbody",
  "td", "th", "thead", "tr", "ul",
];

// Dropped with everything inside them (beside the purifier's own list: script, style, svg, ...).
const droppedWithContent = [
  "script", "style", "template", "iframe", "object", "embed", "noscript", "svg", "math", "title",
  "textarea", "select", "head",
];

// Links may go out only to the web or mail; never script, data or the program's own scheme.
const safeHref = /^(?:https?:|mailto:)/i;

const config: Config & { RETURN_DOM_FRAGMENT: true } = {
  ALLOWED_TAGS: allowedElements,
  ALLOWED_ATTR: ["title", "colspan", "rowspan", "href"],
  ALLOWED_URI_REGEXP: safeHref,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ADD_FORBID_CONTENTS: droppedWithContent,
  RETURN_DOM_FRAGMENT: true,
};

let purifier: Purifier | null = null;

// A purifier of our own, so that its hook is not shared with any other user of the library.
function instance(): Purifier {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook("afterSanitizeAttributes", (node) => {
    if (!(node instanceof Element) || !node.hasAttribute("href")) return;
    if (node.localName !== "a") {
      node.removeAttribute("href");
      return;
    }
    // No target: a click is handed to the shell's opener by the views, never followed here.
    node.setAttribute("rel", "noopener noreferrer");
  });
  purifier = p;
  return p;
}

// The allowed part of html as nodes of doc.
export function sanitizeHTML(html: string, doc: Document = document): DocumentFragment {
  const fragment = instance().sanitize(html, config);
  if (!fragment) return doc.createDocumentFragment();
  return fragment.ownerDocument === doc ? fragment : doc.importNode(fragment, true);
}

// Replaces el's children by the allowed part of html.
export function setSanitizedHTML(el: Element, html: string): void {
  el.replaceChildren(sanitizeHTML(html, el.ownerDocument));
}
