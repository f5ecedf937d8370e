import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { HooksSection } from "./HooksSection";

let root: HTMLElement;
let fake: FakeTransport;
let trusted: boolean;

const events = ["PreToolUse", "PostToolUse", "Stop"];
const views: Record<string, unknown> = {
  global: {
    scope: "global",
    path: "/h/settings.json",
    projectRoot: "",
    trusted: true,
    hooks: [{ event: "Stop", command: "say done", timeout: 1500 }],
    events,
  },
  project: {
    scope: "project",
    path: "/w/.kestovan/settings.json",
    projectRoot: "/w",
    trusted: false,
    hooks: [],
    events,
  },
};

beforeEach(() => {
  setLocale("en");
  trusted = false;
  fake = new FakeTransport()
    .answer("HooksSettings", (args) => {
      const v = views[args[0] as string] as Record<string, unknown>;
      return v.scope === "project" ? { ...v, trusted } : v;
    })
    .answer("TrustProjectHooksForRoot", () => {
      trusted = true;
      return null;
    });
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function input(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function pick(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLSelectElement).value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await act(settle);
}

describe("hooks section", () => {
  it("edits the global hooks: changes a row, adds one, removes one, saves the list to the file shown", async () => {
    await mountWithBridge(<HooksSection />, root, fake, 2);
    expect($("[data-hooks-path]").textContent).toBe("/h/settings.json");
    expect(root.querySelector("[data-hooks-trusted]")).toBeNull();
    const first = $('[data-hook-row="0"]');
    expect((queryIn(first, '[data-hook-field="timeout"]') as HTMLInputElement).value).toBe("1500");
    await input(queryIn(first, '[data-hook-field="command"]'), "say finished");

    await click($('[data-action="add-hook"]'));
    const second = $('[data-hook-row="1"]');
    expect((queryIn(second, '[data-setting="hook-event"]') as HTMLSelectElement).value).toBe("PreToolUse");
    await pick(queryIn(second, '[data-setting="hook-event"]'), "PostToolUse");
    await input(queryIn($('[data-hook-row="1"]'), '[data-hook-field="match"]'), "Bash");
    await input(queryIn($('[data-hook-row="1"]'), '[data-hook-field="command"]'), "lint && test");
    await click($('[data-action="add-hook"]'));
    await click(queryIn($('[data-hook-row="2"]'), '[data-action="remove-hook"]'));

    await click($('[data-action="save-hooks"]'));
    expect(argsOf("SaveHooksSettingsForRoot")).toEqual([
      [
        "global",
        "",
        [
          { event: "Stop", command: "say finished", timeout: 1500 },
          { event: "PostToolUse", command: "lint && test", match: "Bash" },
        ],
      ],
    ]);
  });

  it("shows a refused save's text and keeps the rows", async () => {
    fake.answer("SaveHooksSettingsForRoot", () => {
      throw new Error('unknown hook event "pretooluse"');
    });
    await mountWithBridge(<HooksSection />, root, fake, 2);
    await click($('[data-action="save-hooks"]'));
    expect($("[data-settings-section-error]").textContent).toBe('unknown hook event "pretooluse"');
    expect(root.querySelectorAll("[data-hook-row]")).toHaveLength(1);
  });

  it("switches to the project, offers the trust until it is granted", async () => {
    await mountWithBridge(<HooksSection />, root, fake, 2);
    await pick($('[data-setting="hooks-scope"]'), "project");
    await act(settle);
    expect(argsOf("HooksSettings")).toEqual([["global"], ["project"]]);
    expect($("[data-hooks-trusted]").dataset.hooksTrusted).toBe("false");
    expect($("[data-hooks-empty]").textContent).toBe("No hooks in this file.");
    await click($('[data-action="trust-hooks"]'));
    await act(settle);
    expect(argsOf("TrustProjectHooksForRoot")).toEqual([["/w"]]);
    expect($("[data-hooks-trusted]").dataset.hooksTrusted).toBe("true");
    expect(root.querySelector('[data-action="trust-hooks"]')).toBeNull();
  });

  it("without a project, says so and saves nothing", async () => {
    views.none = { scope: "project", path: "", projectRoot: "", trusted: false, hooks: [], events };
    fake.answer("HooksSettings", (args) => (args[0] === "project" ? views.none : views.global));
    await mountWithBridge(<HooksSection />, root, fake, 2);
    await pick($('[data-setting="hooks-scope"]'), "project");
    await act(settle);
    expect(root.querySelector("[data-hooks-no-project]")).not.toBeNull();
    expect(root.querySelector("[data-hooks-trusted]")).toBeNull();
    expect(($('[data-action="save-hooks"]') as HTMLButtonElement).disabled).toBe(true);
    expect(($('[data-action="add-hook"]') as HTMLButtonElement).disabled).toBe(true);
  });
});
