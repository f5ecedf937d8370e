// Exports of a conversation: what the page renders (Markdown, JSON, a PDF by jsPDF, PNG images by
// html-to-image) and the order of the steps: the save dialog first, then the rendering, then one
// save call. A long transcript becomes several PNG parts, which the shell saves together as
// numbered files (all or none).
import { PickExportFile, SaveExportFile, SaveExportImageFiles } from "../api/exports";
import type { HistoryMessage } from "../api/history";
import type { Item } from "../conversation/model";
import type { Options } from "html-to-image/lib/types";

export type ExportKind = "markdown" | "json" | "pdf" | "png";

export interface ExportEntry {
  role: "user" | "assistant" | "tool";
  text: string;
}

// The saved history, then the live items, as the entries an export holds.
export function exportEntries(history: readonly HistoryMessage[], items: readonly Item[]): ExportEntry[] {
  const out: ExportEntry[] = [];
  for (const m of history) {
    if ((m.role === "user" || m.role === "assistant") && m.content.trim() !== "") {
      out.push({ role: m.role, text: m.content });
    }
  }
  for (const item of items) {
    if ((item.type === "user" || item.type === "assistant") && item.text.trim() !== "") {
      out.push({ role: item.type, text: item.text });
    } else if (item.type === "tool") {
      out.push({ role: "tool", text: item.err !== "" ? `${item.name}: ${item.err}` : item.name });
    }
  }
  return out;
}

const roleTitle: Record<ExportEntry["role"], string> = { user: "User", assistant: "Assistant", tool: "Tool" };

export function conversationMarkdown(title: string, entries: readonly ExportEntry[]): string {
  const parts = [`# ${title.trim() || "Conversation"}`];
  for (const e of entries) parts.push(`## ${roleTitle[e.role]}`, e.text.trim());
  return parts.join("\n\n") + "\n";
}

export function conversationJSON(title: string, entries: readonly ExportEntry[]): string {
  return JSON.stringify({ title: title.trim(), messages: entries }, null, 2) + "\n";
}

// A file name from the conversation's title: letters, digits, "-", "_" and "." kept, runs of
// anything else one "-"; "kestovan-session" when nothing is left.
export function exportFileName(title: string, ext: string): string {
  const stem = title
    .trim()
    .replace(/[^\p{L}\p{N}._-]+/gu, "-")
    .replace(/^[-.]+|-+$/g, "")
    .slice(0, 80);
  return `${stem === "" ? "kestovan-session" : stem}.${ext}`;
}

const mimeOf: Record<ExportKind, [string, string]> = {
  markdown: ["text/markdown", "md"],
  json: ["application/json", "json"],
  pdf: ["application/pdf", "pdf"],
  png: ["image/png", "png"],
};

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

// The [top, height] of each part of an image of the given height, at most maxPart high.
export function imageParts(height: number, maxPart: number): [number, number][] {
  const out: [number, number][] = [];
  const step = Math.max(1, Math.floor(maxPart));
  for (let top = 0; top < height; top += step) out.push([top, Math.min(step, height - top)]);
  return out.length > 0 ? out : [[0, 0]];
}

// The tallest PNG part: taller canvases fail in web views.
export const maxPngPartHeight = 8000;

// The file part index (from 0) of count goes to, as the shell names it: "chat.png" gives
// "chat-1-of-3.png", ...; a count below 2 leaves the path as it is.
export function numberedExportPath(path: string, index: number, count: number): string {
  if (count < 2) return path;
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  const cut = dot < 0 ? path.length : path.length - name.length + dot;
  return `${path.slice(0, cut)}-${index + 1}-of-${count}${path.slice(cut)}`;
}

async function renderPdf(title: string, entries: readonly ExportEntry[]): Promise<string> {
  const { jsPDF } = await import("jspdf");
  const doc = new jsPDF({ unit: "pt", format: "a4" });
  const margin = 40;
  const width = doc.internal.pageSize.getWidth() - 2 * margin;
  const bottom = doc.internal.pageSize.getHeight() - margin;
  let y = margin;
  const write = (text: string, size: number) => {
    doc.setFontSize(size);
    for (const line of doc.splitTextToSize(text, width) as string[]) {
      if (y + size > bottom) {
        doc.addPage();
        y = margin;
      }
      doc.text(line, margin, y + size);
      y += size * 1.3;
    }
    y += size * 0.6;
  };
  write(title.trim() || "Conversation", 18);
  for (const e of entries) {
    write(roleTitle[e.role], 13);
    write(e.text.trim(), 11);
  }
  return bytesToBase64(new Uint8Array(doc.output("arraybuffer")));
}

// What a PNG part is drawn by: html-to-image's toCanvas, or a test's stand-in.
export type CanvasRenderer = (el: HTMLElement, options: Options) => Promise<Pick<HTMLCanvasElement, "toDataURL">>;

// Each part is drawn on a canvas of its own, the whole transcript shifted up by the part's top
// inside a window of the part's height: one canvas of the whole would be scaled down past 16384
// pixels before it could be cut.
export async function renderPngParts(el: HTMLElement, render?: CanvasRenderer): Promise<string[]> {
  const draw = render ?? (await import("html-to-image")).toCanvas;
  const width = el.scrollWidth;
  const full = el.scrollHeight;
  const parts: string[] = [];
  for (const [top, height] of imageParts(full, maxPngPartHeight)) {
    const canvas = await draw(el, {
      width,
      height,
      canvasWidth: width,
      canvasHeight: height,
      pixelRatio: 1,
      style: { height: `${full}px`, maxHeight: "none", overflow: "visible", transform: `translateY(-${top}px)` },
    });
    parts.push(canvas.toDataURL("image/png").replace(/^data:image\/png;base64,/, ""));
  }
  return parts;
}

export interface ExportSource {
  title: string;
  entries: readonly ExportEntry[];
  // The transcript as shown (PNG exports).
  element: () => HTMLElement | null;
}

export interface ExportRenderers {
  pdf: (title: string, entries: readonly ExportEntry[]) => Promise<string>;
  png: (el: HTMLElement) => Promise<string[]>;
}

const defaultRenderers: ExportRenderers = { pdf: renderPdf, png: (el) => renderPngParts(el) };

// What an export wrote: the chosen path ("" when the user cancelled) and the number of files.
export interface ExportResult {
  path: string;
  parts: number;
}

// The file a saved export is to be found at: the path, or the first numbered file of several.
export function exportedPath(result: ExportResult): string {
  return numberedExportPath(result.path, 0, result.parts);
}

// Asks where to save, renders and saves.
export async function runExport(
  kind: ExportKind,
  source: ExportSource,
  renderers: ExportRenderers = defaultRenderers,
): Promise<ExportResult> {
  const [mime, ext] = mimeOf[kind];
  const path = await PickExportFile(exportFileName(source.title, ext), mime);
  if (path === "") return { path: "", parts: 0 };
  let parts = 1;
  switch (kind) {
    case "markdown":
      await SaveExportFile(path, conversationMarkdown(source.title, source.entries), false);
      break;
    case "json":
      await SaveExportFile(path, conversationJSON(source.title, source.entries), false);
      break;
    case "pdf":
      await SaveExportFile(path, await renderers.pdf(source.title, source.entries), true);
      break;
    case "png": {
      const el = source.element();
      if (el === null) throw new Error("nothing to export");
      const images = await renderers.png(el);
      await SaveExportImageFiles(path, images);
      parts = images.length;
      break;
    }
  }
  return { path, parts };
}
