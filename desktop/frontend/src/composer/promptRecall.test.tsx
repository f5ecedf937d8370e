import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { ConversationStore } from "../conversation/store";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { Composer } from "../views/Composer";

let root: HTMLElement;
let fake: FakeTransport;
// The pages the shell gives, by request text.
let pages: Record<string, unknown>;

const entry = (text: string) => ({ text, at: 1, sessionPath: "/s/a.jsonl", turn: 0 });

beforeEach(() => {
  setLocale("en");
  pages = {
    "": { entries: [entry("three"), entry("two")], nonce: "n1", olderCursor: "c1", hasOlder: true },
    '{"nonce":"n1","cursor":"c1"}': { entries: [entry("one")], nonce: "n1", hasOlder: false },
  };
  fake = new FakeTransport().answer("ScanPromptHistory", (args) => pages[args[0] as string] ?? null);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const box = () => queryIn(root, ".composer-input") as HTMLTextAreaElement;
const requests = () => fake.calls.filter((c) => c.op === "ScanPromptHistory").map((c) => c.args[0]);

async function mount() {
  await act(() => {
    render(<Composer store={new ConversationStore()} tabId="t1" running={false} />, root);
  });
}

async function key(name: string, init: KeyboardEventInit = {}) {
  await act(() => {
    box().dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true, ...init }));
  });
  await act(settle);
}

async function type(text: string) {
  await act(() => {
    box().value = text;
    box().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// The texts the box shows after each key.
async function keys(...names: string[]): Promise<string[]> {
  const shown: string[] = [];
  for (const name of names) {
    await key(name);
    shown.push(box().value);
  }
  return shown;
}

describe("prompt recall", () => {
  it("steps back page by page with the cursor and forward to the draft", async () => {
    await mount();
    expect(await keys("ArrowUp", "ArrowUp", "ArrowUp", "ArrowUp")).toEqual(["three", "two", "one", "one"]);
    // The last page said there is nothing older: no further request.
    expect(requests()).toEqual(["", '{"nonce":"n1","cursor":"c1"}']);
    expect(await keys("ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown")).toEqual(["two", "three", "", ""]);
    // The held pages serve the next recall.
    expect(await keys("ArrowUp", "ArrowUp", "ArrowUp")).toEqual(["three", "two", "one"]);
    expect(requests()).toHaveLength(2);
  });

  it("restarts from the newest page when the shell's history was rebuilt", async () => {
    pages['{"nonce":"n1","cursor":"c1"}'] = {
      entries: [entry("new"), entry("three")],
      nonce: "n2",
      olderCursor: "c9",
      hasOlder: true,
    };
    pages['{"nonce":"n2","cursor":"c9"}'] = { entries: [entry("two")], nonce: "n2", hasOlder: false };
    await mount();
    expect(await keys("ArrowUp", "ArrowUp", "ArrowUp", "ArrowUp", "ArrowUp")).toEqual([
      "three",
      "two",
      "new",
      "three",
      "two",
    ]);
    expect(requests()).toEqual(["", '{"nonce":"n1","cursor":"c1"}', '{"nonce":"n2","cursor":"c9"}']);
    expect(await keys("ArrowDown")).toEqual(["three"]);
  });

  it("gives the draft back on Escape and leaves typed or edited text alone", async () => {
    await mount();
    await type("draft");
    expect(await keys("ArrowUp")).toEqual(["draft"]);
    expect(requests()).toEqual([]);
    await type("");
    expect(await keys("ArrowUp", "ArrowUp")).toEqual(["three", "two"]);
    // An edited prompt is text like any other: the arrows move the caret.
    await type("two!");
    expect(await keys("ArrowUp", "ArrowDown")).toEqual(["two!", "two!"]);
    expect(await keys("Escape")).toEqual([""]);
    expect(await keys("ArrowDown")).toEqual([""]);
    // With a modifier the arrows are not the recall's.
    await key("ArrowUp", { shiftKey: true });
    expect(box().value).toBe("");
    expect(requests()).toEqual([""]);
  });

  it("starts at the newest page again after a prompt was sent", async () => {
    await mount();
    expect(await keys("ArrowUp", "ArrowUp")).toEqual(["three", "two"]);
    await key("Enter");
    expect(fake.calls.some((c) => c.op === "SubmitToTab" && c.args[1] === "two")).toBe(true);
    expect(box().value).toBe("");
    expect(await keys("ArrowUp")).toEqual(["three"]);
    expect(requests()).toEqual(["", ""]);
  });

  it("recalls nothing when the history is empty or cannot be read", async () => {
    pages[""] = { entries: null, nonce: "n1", hasOlder: false };
    await mount();
    expect(await keys("ArrowUp", "ArrowUp")).toEqual(["", ""]);
    expect(requests()).toEqual([""]);
  });
});
