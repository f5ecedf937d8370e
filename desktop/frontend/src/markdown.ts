// Markdown of the conversation (the assistant's answers) as sanitised nodes.
import { Marked } from "marked";
import { setSanitizedHTML } from "./sanitize";

// An instance of our own: the options stay ours whatever else uses the library.
const marked = new Marked({ gfm: true, breaks: false, async: false });

// Replaces el's children by the Markdown text rendered, through the sanitiser.
export function renderMarkdown(el: Element, text: string): void {
  setSanitizedHTML(el, marked.parse(text, { async: false }));
}

// Opens a link of the conversation outside the page: a new-window request, which the window
// shell hands to the system's opener (http, https and mailto only); the page never navigates.
export function openLink(href: string, win: Window = window): boolean {
  if (!/^(?:https?:|mailto:)/i.test(href.trim())) return false;
  win.open(href.trim(), "_blank", "noopener,noreferrer");
  return true;
}

// A click handler for a container of rendered Markdown: a click on a link opens it through
// openLink and never follows it in the page.
export function interceptLinks(event: MouseEvent, win: Window = window): void {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const link = target.closest("a");
  if (!link) return;
  event.preventDefault();
  const href = link.getAttribute("href");
  if (href !== null) openLink(href, win);
}
