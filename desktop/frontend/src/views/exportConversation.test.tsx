import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { setTransport } from "../bridge";
import type { Item } from "../conversation/model";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { ExportMenu } from "./ExportMenu";
import {
  bytesToBase64,
  conversationJSON,
  conversationMarkdown,
  exportEntries,
  exportFileName,
  imageParts,
  numberedExportPath,
  renderPngParts,
  runExport,
  type CanvasRenderer,
  type ExportRenderers,
} from "./exportConversation";

let root: HTMLElement;
let fake: FakeTransport;

beforeEach(() => {
  setLocale("en");
  fake = new FakeTransport();
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const items: Item[] = [
  { type: "user", key: 1, text: "and now?" },
  { type: "notice", key: 2, text: "hidden", warn: false },
  { type: "assistant", key: 3, text: "done", reasoning: "" },
];
const history = [
  { role: "user", content: "hello <b>" },
  { role: "notice", content: "left out" },
  { role: "assistant", content: "hi & welcome" },
];
const renderers = (pngParts: string[]): ExportRenderers => ({
  pdf: () => Promise.resolve("JVBERi0="),
  png: () => Promise.resolve(pngParts),
});
const source = { title: "Fix the build", entries: exportEntries(history, items), element: () => document.body };

describe("conversation exports", () => {
  it("render the history and the live turns as Markdown and JSON", () => {
    expect(conversationMarkdown("Fix the build", source.entries)).toBe(
      "# Fix the build\n\n## User\n\nhello <b>\n\n## Assistant\n\nhi & welcome\n\n## User\n\nand now?\n\n## Assistant\n\ndone\n",
    );
    expect(JSON.parse(conversationJSON(" t ", source.entries))).toEqual({
      title: "t",
      messages: [
        { role: "user", text: "hello <b>" },
        { role: "assistant", text: "hi & welcome" },
        { role: "user", text: "and now?" },
        { role: "assistant", text: "done" },
      ],
    });
  });

  it.each([
    ["Fix the build", "md", "Fix-the-build.md"],
    ["  ", "png", "kestovan-session.png"],
    ["../../etc/passwd", "json", "etc-passwd.json"],
    ["修复 构建!", "pdf", "修复-构建.pdf"],
  ])("name %j as a file", (title, ext, want) => {
    expect(exportFileName(title, ext)).toBe(want);
  });

  it("split a tall image into parts and encode bytes", () => {
    expect(imageParts(20000, 8000)).toEqual([
      [0, 8000],
      [8000, 8000],
      [16000, 4000],
    ]);
    expect(imageParts(100, 8000)).toEqual([[0, 100]]);
    expect(bytesToBase64(new TextEncoder().encode("hi"))).toBe("aGk=");
  });

  it.each<[string, "markdown" | "json" | "pdf" | "png", string[], string, unknown[]]>([
    ["Markdown as text", "markdown", [], "SaveExportFile", ["/d/x.md", conversationMarkdown("Fix the build", source.entries), false]],
    ["a PDF as Base64", "pdf", [], "SaveExportFile", ["/d/x.md", "JVBERi0=", true]],
    ["PNG parts together", "png", ["aGk=", "eW8="], "SaveExportImageFiles", ["/d/x.md", ["aGk=", "eW8="]]],
  ])("pick the file first, then save %s", async (_name, kind, parts, op, args) => {
    fake.answer("PickExportFile", () => "/d/x.md");
    await expect(runExport(kind, source, renderers(parts))).resolves.toEqual({
      path: "/d/x.md",
      parts: Math.max(parts.length, 1),
    });
    expect(fake.ops()).toEqual(["PickExportFile", op]);
    expect(fake.calls[1]?.args).toEqual(args);
  });

  it("save nothing when the dialog is cancelled", async () => {
    fake.answer("PickExportFile", () => "");
    await expect(runExport("png", source, renderers(["aGk="]))).resolves.toEqual({ path: "", parts: 0 });
    expect(fake.ops()).toEqual(["PickExportFile"]);
    expect(fake.calls[0]?.args).toEqual(["Fix-the-build.png", "image/png"]);
  });

  it("offer the menu on the conversation and report the outcome", async () => {
    const notices: [string, string][] = [];
    fake.answer("PickExportFile", () => "/d/chat.json");
    await act(() => {
      render(
        <ExportMenu
        title="Chat"
        history={history}
        items={items}
        transcript={() => null}
        onNotice={(text, tone) => notices.push([text, tone])}
          renderers={renderers([])}
        />,
        root,
      );
    });
    await click(queryIn(root, '[data-action="export"]'));
    await click(queryIn(root, '[data-export="json"]'));
    await act(settle);
    expect(fake.ops()).toEqual(["PickExportFile", "SaveExportFile"]);
    expect(notices).toEqual([["Exported to /d/chat.json", "info"]]);

    fake.answer("PickExportFile", () => "/d/chat.png");
    await click(queryIn(root, '[data-action="export"]'));
    await click(queryIn(root, '[data-export="png"]'));
    await act(settle);
    expect(notices[1]).toEqual(["The export failed: nothing to export", "error"]);
  });

  it.each([
    [["aGk="], "Exported to /d/chat.png"],
    [["aGk=", "eW8=", "eW8="], "Exported to /d/chat-1-of-3.png (3 parts)"],
  ])("name the first file of %j in the notice", async (parts, want) => {
    const notices: string[] = [];
    fake.answer("PickExportFile", () => "/d/chat.png");
    await act(() => {
      render(
        <ExportMenu
          title="Chat"
          history={history}
          items={items}
          transcript={() => document.body}
          onNotice={(text) => notices.push(text)}
          renderers={renderers(parts)}
        />,
        root,
      );
    });
    await click(queryIn(root, '[data-action="export"]'));
    await click(queryIn(root, '[data-export="png"]'));
    await act(settle);
    expect(notices).toEqual([want]);
  });

  it.each([
    ["/d/chat.png", 0, 3, "/d/chat-1-of-3.png"],
    ["/d/chat.png", 2, 3, "/d/chat-3-of-3.png"],
    ["/d/chat.png", 0, 1, "/d/chat.png"],
    ["/d.v2/chat", 1, 2, "/d.v2/chat-2-of-2"],
    ["C:\\x.y\\a.b.png", 0, 2, "C:\\x.y\\a.b-1-of-2.png"],
  ])("number %j as part %i of %i as the shell does", (path, index, count, want) => {
    expect(numberedExportPath(path, index, count)).toBe(want);
  });

  it("draw each PNG part on a canvas of its own, never the whole transcript at once", async () => {
    const el = document.createElement("div");
    Object.defineProperty(el, "scrollHeight", { value: 20000, configurable: true });
    Object.defineProperty(el, "scrollWidth", { value: 700, configurable: true });
    const drawn: unknown[] = [];
    const draw: CanvasRenderer = (node, options) => {
      expect(node).toBe(el);
      drawn.push(options);
      const n = drawn.length;
      return Promise.resolve({ toDataURL: () => `data:image/png;base64,UA${n}=` });
    };
    await expect(renderPngParts(el, draw)).resolves.toEqual(["UA1=", "UA2=", "UA3="]);
    const part = (top: number, height: number) => ({
      width: 700,
      height,
      canvasWidth: 700,
      canvasHeight: height,
      pixelRatio: 1,
      style: { height: "20000px", maxHeight: "none", overflow: "visible", transform: `translateY(-${top}px)` },
    });
    expect(drawn).toEqual([part(0, 8000), part(8000, 8000), part(16000, 4000)]);

    // A short transcript is one canvas of its own height.
    Object.defineProperty(el, "scrollHeight", { value: 300 });
    drawn.length = 0;
    await expect(renderPngParts(el, draw)).resolves.toEqual(["UA1="]);
    expect(drawn).toEqual([{ ...part(0, 300), style: { ...part(0, 300).style, height: "300px" } }]);
  });
});
