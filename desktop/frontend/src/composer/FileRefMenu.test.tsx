import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { ConversationStore } from "../conversation/store";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, newTestRoot, settle } from "../testing";
import { Composer } from "../views/Composer";
import { fileRefDelayMs } from "./FileRefMenu";
import { chooseFileRef, fileRefQuery } from "./fileRefs";

let root: HTMLElement;
let fake: FakeTransport;
let found: unknown[];

beforeEach(() => {
  vi.useFakeTimers();
  setLocale("en");
  found = [
    { name: "src", isDir: true },
    { name: "src/main.go", isDir: false },
    {
      name: "notes.md",
      isDir: false,
      path: "__kestovan_external_folder/0123456789ab/refs/notes.md",
      displayPath: "/home/u/refs/notes.md",
    },
  ];
  fake = new FakeTransport().answer("SearchFileRefsForTab", () => found);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
  vi.useRealTimers();
});

async function mount() {
  await act(() => {
    render(<Composer store={new ConversationStore()} tabId="t1" running={false} />, root);
  });
}

const box = () => root.querySelector("textarea") as HTMLTextAreaElement;

async function type(text: string, cursor = text.length) {
  await act(() => {
    const el = box();
    el.value = text;
    el.setSelectionRange(cursor, cursor);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(settle);
}

async function key(name: string) {
  await act(() => {
    box().dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
  });
  await act(settle);
}

async function pause(ms = fileRefDelayMs) {
  await act(() => {
    vi.advanceTimersByTime(ms);
  });
  await act(settle);
}

const searches = () => fake.calls.filter((c) => c.op === "SearchFileRefsForTab").map((c) => c.args);
const rows = () => [...root.querySelectorAll("[data-menu=files] .slash-item")].map((el) => el.getAttribute("data-path"));

describe("fileRefQuery", () => {
  it.each([
    ["@sr", 3, { from: 0, query: "sr" }],
    ["see @src/ma", 11, { from: 4, query: "src/ma" }],
    ["line\n@ab", 8, { from: 5, query: "ab" }],
    ["@ab more", 3, { from: 0, query: "ab" }],
    ["@", 1, { from: 0, query: "" }],
    ["mail@example", 12, null],
    ["@ab more", 8, null],
  ])("%j at %i", (text, cursor, want) => {
    expect(fileRefQuery(text, cursor)).toEqual(want);
  });

  it("puts the path in place of the reference with one space after it", () => {
    expect(chooseFileRef("see @sr now", 7, 4, "src/main.go")).toEqual({ text: "see @src/main.go now", cursor: 17 });
    expect(chooseFileRef("@sr", 3, 0, "src")).toEqual({ text: "@src ", cursor: 5 });
  });
});

describe("the composer's @ menu", () => {
  it("asks once the typing pauses with two characters or more, and inserts the chosen path", async () => {
    await mount();
    await type("look at @s");
    await pause();
    expect(searches()).toEqual([]);

    await type("look at @sr");
    await pause(fileRefDelayMs - 1);
    await type("look at @src");
    await pause(fileRefDelayMs - 1);
    expect(searches()).toEqual([]);
    await pause(1);
    expect(searches()).toEqual([["t1", "src"]]);
    expect(rows()).toEqual(["src", "src/main.go", "__kestovan_external_folder/0123456789ab/refs/notes.md"]);

    await key("ArrowDown");
    await key("Enter");
    expect(box().value).toBe("look at @src/main.go ");
    expect(rows()).toEqual([]);
    // Enter chose a file; it did not send.
    expect(fake.calls.some((c) => c.op === "SubmitToTab")).toBe(false);
  });

  it("puts the shell's own path of an external file, on a click too", async () => {
    await mount();
    await type("@no");
    await pause();
    await act(() => {
      root
        .querySelector('[data-path^="__kestovan_external_folder"]')
        ?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }));
    });
    await act(settle);
    expect(box().value).toBe("@__kestovan_external_folder/0123456789ab/refs/notes.md ");
  });

  it("closes on Escape until the text changes, and when the cursor leaves the reference", async () => {
    await mount();
    await type("@sr");
    await pause();
    await key("Escape");
    expect(rows()).toEqual([]);
    await act(() => {
      box().dispatchEvent(new MouseEvent("click", { bubbles: true }));
    });
    await pause();
    expect(rows()).toEqual([]);
    await type("@src");
    await pause();
    expect(rows()).toHaveLength(3);

    // The cursor left the reference.
    await type("@src is");
    await pause();
    expect(rows()).toEqual([]);
  });

  it("shows nothing when the shell finds nothing", async () => {
    found = [];
    await mount();
    await type("@zz");
    await pause();
    expect(searches()).toEqual([["t1", "zz"]]);
    expect(root.querySelector("[data-menu=files]")).toBeNull();
  });
});
