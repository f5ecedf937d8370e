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
  runExport,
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
    await expect(runExport(kind, source, renderers(parts))).resolves.toBe("/d/x.md");
    expect(fake.ops()).toEqual(["PickExportFile", op]);
    expect(fake.calls[1]?.args).toEqual(args);
  });

  it("save nothing when the dialog is cancelled", async () => {
    fake.answer("PickExportFile", () => "");
    await expect(runExport("png", source, renderers(["aGk="]))).resolves.toBe("");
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
});
