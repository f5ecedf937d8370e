import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SlashArgsResult } from "../api/catalogue";
import { setTransport } from "../bridge";
import { ConversationStore } from "../conversation/store";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, newTestRoot, settle } from "../testing";
import { Composer } from "../views/Composer";

let root: HTMLElement;
let fake: FakeTransport;
// What SlashArgs answers for an input.
let complete: (input: string) => SlashArgsResult;

const commands = [
  { name: "new", description: "start new session; save transcript", kind: "builtin", group: "actions" },
  { name: "model", description: "switch model", kind: "builtin", group: "actions" },
  { name: "mcp", description: "MCP servers", kind: "builtin", group: "integrations" },
  { name: "review", description: "review a change", hint: "[path]", kind: "skill", group: "skills" },
];

const bytes = (s: string) => new TextEncoder().encode(s).length;

beforeEach(() => {
  setLocale("en");
  complete = () => ({ items: [], from: 0 });
  fake = new FakeTransport()
    .answer("Commands", () => commands)
    .answer("SlashArgs", (args) => complete(String(args[0])));
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

async function mount() {
  await act(() => {
    render(<Composer store={new ConversationStore()} tabId="t1" running={false} />, root);
  });
}

const box = () => root.querySelector("textarea") as HTMLTextAreaElement;

// Types text with the cursor at its end (or at cursor).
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

const entries = () =>
  [...root.querySelectorAll(".slash-item")].map((el) => el.querySelector(".slash-name")?.textContent);
const groups = () =>
  [...root.querySelectorAll(".slash-group")].map((g) => [
    g.getAttribute("data-group"),
    g.querySelector(".slash-group-title")?.textContent,
  ]);
const callsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

describe("slash menu", () => {
  it("lists commands by group, narrows them as the name is typed, and completes arguments", async () => {
    await mount();
    await type("/");
    expect(groups()).toEqual([
      ["actions", "Actions"],
      ["integrations", "Integrations"],
      ["skills", "Skills"],
    ]);
    expect(entries()).toEqual(["/new", "/model", "/mcp", "/review"]);
    await type("/m");
    expect(entries()).toEqual(["/model", "/mcp"]);
    // The catalogue is read once while the menu stays open.
    expect(callsOf("Commands")).toHaveLength(1);

    complete = (input) =>
      input === "/model "
        ? {
            items: [
              { label: "orca", insert: "orca/", hint: "provider", descend: true },
              { label: "kite", insert: "kite/", hint: "", descend: true },
            ],
            from: 7,
          }
        : input === "/model kite/"
          ? { items: [{ label: "kite/fast", insert: "kite/fast", hint: "", descend: false }], from: 7 }
          : { items: [], from: 0 };
    await key("Enter");
    expect([box().value, box().selectionStart]).toEqual(["/model ", 7]);
    expect(callsOf("SlashArgs")).toEqual([["/model "]]);
    expect(entries()).toEqual(["orca", "kite"]);

    // A descending item keeps the menu open with the next completion.
    await key("ArrowDown");
    expect(root.querySelector(".slash-selected .slash-name")?.textContent).toBe("kite");
    await key("Tab");
    expect(box().value).toBe("/model kite/");
    expect(callsOf("SlashArgs").at(-1)).toEqual(["/model kite/"]);
    expect(entries()).toEqual(["kite/fast"]);

    // The last one closes it; Enter did not send anything.
    await key("Enter");
    expect(box().value).toBe("/model kite/fast");
    expect(root.querySelector(".slash-menu")).toBeNull();
    expect(callsOf("SubmitToTab")).toEqual([]);
    // With the menu closed, Enter sends.
    await key("Enter");
    expect(callsOf("SubmitToTab")).toEqual([["t1", "/model kite/fast"]]);
  });

  it.each<[string, string, string, string]>([
    // from counts UTF-8 bytes of the text before the cursor.
    ["Chinese text", "/model 模型 模", "模块", "/model 模型 模块"],
    ["an emoji before the token", "/mcp 😀 se", "server", "/mcp 😀 server"],
    ["an emoji inside the token", "/memory 😀ab", "😀abc", "/memory 😀abc"],
  ])("replaces the token after %s", async (_name, typed, insert, want) => {
    await mount();
    const token = typed.slice(typed.lastIndexOf(" ") + 1);
    const from = bytes(typed) - bytes(token);
    const item = { label: insert, insert, hint: "", descend: false };
    complete = (input) => (input === typed ? { items: [item], from } : { items: [], from: 0 });
    await type(typed + " tail", typed.length);
    expect(entries()).toEqual([insert]);
    await key("Enter");
    expect(box().value).toBe(`${want} tail`);
    expect(box().selectionStart).toBe(want.length);
  });

  it("closes on Escape until the text changes, and stays shut for text that is no command", async () => {
    await mount();
    await type("/re");
    expect(entries()).toEqual(["/review"]);
    await key("Escape");
    expect(root.querySelector(".slash-menu")).toBeNull();
    await type("/rev");
    expect(entries()).toEqual(["/review"]);
    await type("hello /re");
    expect(root.querySelector(".slash-menu")).toBeNull();
    await type("/zz");
    expect(root.querySelector(".slash-menu")).toBeNull();
  });

  it("chooses an entry clicked with the mouse", async () => {
    await mount();
    await type("/");
    await act(() => {
      root
        .querySelector('.slash-item[data-command="review"]')
        ?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }));
    });
    await act(settle);
    expect(box().value).toBe("/review ");
  });
});
