// The one place where HTML text reaches the DOM. Text is parsed into an inert document (nothing
// in it runs or loads), and only an allowed set of elements and attributes is copied into the
// page; everything else is dropped, its text kept unless the element only holds code or styling.

const allowedElements = new Set([
  "a", "b", "blockquote", "br", "code", "del", "div", "em", "h1", "h2", "h3", "h4", "h5", "h6",
  "hr", "i", "kbd", "li", "ol", "p", "pre", "s", "span", "strong", "sub", "sup", "table", "tbody",
  "td", "th", "thead", "tr", "ul",
]);

// Dropped with everything inside them.
const droppedWithContent = new Set([
  "script", "style", "template", "iframe", "object", "embed", "noscript", "svg", "math", "title",
  "textarea", "select", "head",
]);

const allowedAttributes = new Set(["title", "colspan", "rowspan"]);

// Links may go out only to the web or mail; never script, data or the program's own scheme.
function safeHref(value: string): string | null {
  const trimmed = value.trim();
  return /^(https?:|mailto:)/i.test(trimmed) ? trimmed : null;
}

function copyInto(target: Node, source: Node, doc: Document) {
  for (const child of Array.from(source.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      target.appendChild(doc.createTextNode(child.textContent ?? ""));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const el = child as Element;
    const name = el.localName;
    if (droppedWithContent.has(name)) continue;
    if (!allowedElements.has(name)) {
      copyInto(target, el, doc);
      continue;
    }
    const out = doc.createElement(name);
    for (const attr of Array.from(el.attributes)) {
      if (allowedAttributes.has(attr.name)) out.setAttribute(attr.name, attr.value);
    }
    if (name === "a") {
      const href = safeHref(el.getAttribute("href") ?? "");
      if (href !== null) {
        out.setAttribute("href", href);
        // No target: the window's navigation policy sends outside links to the system's opener.
        out.setAttribute("rel", "noopener noreferrer");
      }
    }
    copyInto(out, el, doc);
    target.appendChild(out);
  }
}

// The allowed part of html as nodes of doc.
export function sanitizeHTML(html: string, doc: Document = document): DocumentFragment {
  const parsed = new DOMParser().parseFromString(html, "text/html");
  const fragment = doc.createDocumentFragment();
  copyInto(fragment, parsed.body, doc);
  return fragment;
}

// Replaces el's children by the allowed part of html.
export function setSanitizedHTML(el: Element, html: string): void {
  el.replaceChildren(sanitizeHTML(html, el.ownerDocument));
}
