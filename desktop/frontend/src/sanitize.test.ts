import { describe, expect, it } from "vitest";
import { sanitizeHTML, setSanitizedHTML } from "./sanitize";

// The nodes as markup, attributes in order, text escaped.
function markup(node: Node): string {
  return Array.from(node.childNodes)
    .map((child) => {
      if (child.nodeType === Node.TEXT_NODE) {
        return (child.textContent ?? "").replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
      }
      const el = child as Element;
      const attrs = Array.from(el.attributes).map((a) => ` ${a.name}="${a.value}"`);
      return `<${el.localName}${attrs.join("")}>${markup(el)}</${el.localName}>`;
    })
    .join("");
}

function clean(html: string): string {
  return markup(sanitizeHTML(html));
}

describe("sanitizeHTML", () => {
  it.each([
    ["<p>a <strong>b</strong></p>", "<p>a <strong>b</strong></p>"],
    ["<script>alert(1)</script>x", "x"],
    ['<img src=x onerror="alert(1)">y', "y"],
    ['<p onclick="alert(1)" style="color:red" title="t">z</p>', '<p title="t">z</p>'],
    ['<a href="javascript:alert(1)">j</a>', "<a>j</a>"],
    ['<a href=" JaVaScRiPt:alert(1)">j</a>', "<a>j</a>"],
    ['<a href="kestovan://app/x">k</a>', "<a>k</a>"],
    ['<a href="https://example.test/">w</a>', '<a href="https://example.test/" rel="noopener noreferrer">w</a>'],
    ['<a href="mailto:a@b.test" target="_top">m</a>', '<a href="mailto:a@b.test" rel="noopener noreferrer">m</a>'],
    ["<custom-tag><em>kept</em></custom-tag>", "<em>kept</em>"],
    ["<style>p{}</style>ok<textarea>t</textarea><object>o</object>", "ok"],
    ["<svg><script>1</script></svg>", ""],
    ["a &lt;b&gt; c", "a &lt;b&gt; c"],
  ])("%s", (html, want) => {
    expect(clean(html)).toBe(want);
  });

  it("replaces an element's children", () => {
    const div = document.createElement("div");
    div.appendChild(document.createElement("hr"));
    setSanitizedHTML(div, "<b>x</b><script>1</script>");
    expect(div.childNodes).toHaveLength(1);
    expect(div.textContent).toBe("x");
  });
});
