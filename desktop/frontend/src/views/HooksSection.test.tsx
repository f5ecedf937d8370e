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
    trustToken: "c1:h1",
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
    expect(argsOf("TrustProjectHooksForRoot")).toEqual([["/w", "c1:h1"]]);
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

// Holds every answer to HooksSettings until the test releases it.
class HoldingTransport extends FakeTransport {
  pending: (() => void)[] = [];
  override send(callJSON: string): Promise<unknown> {
    const { op } = JSON.parse(callJSON) as { op: string };
    if (op !== "HooksSettings") return super.send(callJSON);
    return new Promise((resolve) => {
      this.pending.push(() => {
        resolve(super.send(callJSON));
      });
    });
  }
}

describe("hooks section and the project's trust", () => {
  const project = {
    scope: "project",
    path: "/w/.kestovan/settings.json",
    projectRoot: "/w",
    trusted: false,
    hooks: [
      { event: "Stop", command: "plain" },
      { event: "Stop", command: "with env", hasEnv: true },
      { event: "PreToolUse", command: "both", hasEnv: true, hasContextFile: true },
    ],
    events,
    needsTrust: ["permissions.mode", "hooks (3)"],
    trustToken: "c2:h2",
  };

  it("names what the grant lets in, marks rows with hidden fields, and trusts only the file as shown", async () => {
    fake.answer("HooksSettings", (args) => (args[0] === "project" ? project : views.global));
    await mountWithBridge(<HooksSection />, root, fake, 2);
    await pick($('[data-setting="hooks-scope"]'), "project");
    await act(settle);
    expect($("[data-hooks-needs-trust]").textContent).toBe("Trusting lets in: permissions.mode, hooks (3)");
    const marks = [0, 1, 2].map((i) => queryIn($(`[data-hook-row="${i}"]`), ".hooks-hidden"));
    expect(marks.map((m) => m.dataset.hookHidden)).toEqual([undefined, "env", "env contextFile"]);
    expect(marks.map((m) => m.textContent)).toEqual(["", "sets env", "sets env · adds a context file"]);

    const trust = () => $('[data-action="trust-hooks"]') as HTMLButtonElement;
    const command = () => queryIn($('[data-hook-row="0"]'), '[data-hook-field="command"]');
    expect(trust().disabled).toBe(false);
    await input(command(), "plain && more");
    expect(trust().disabled).toBe(true);
    expect(root.querySelector("[data-hooks-trust-edited]")).not.toBeNull();
    await input(command(), "plain");
    expect(trust().disabled).toBe(false);
    await click($('[data-action="add-hook"]'));
    expect(trust().disabled).toBe(true);
    await click(queryIn($('[data-hook-row="3"]'), '[data-action="remove-hook"]'));
    expect(trust().disabled).toBe(false);

    await click(trust());
    expect(argsOf("TrustProjectHooksForRoot")).toEqual([["/w", "c2:h2"]]);
    // The hidden-field flags are shown, never sent back.
    await click($('[data-action="save-hooks"]'));
    expect(argsOf("SaveHooksSettingsForRoot")[0]?.[2]).toEqual([
      { event: "Stop", command: "plain" },
      { event: "Stop", command: "with env" },
      { event: "PreToolUse", command: "both" },
    ]);
  });

  it("shows the shell's refusal of a grant for files that changed", async () => {
    fake.answer("HooksSettings", (args) => (args[0] === "project" ? project : views.global)).answer(
      "TrustProjectHooksForRoot",
      () => {
        throw new Error("project files changed; review them again");
      },
    );
    await mountWithBridge(<HooksSection />, root, fake, 2);
    await pick($('[data-setting="hooks-scope"]'), "project");
    await act(settle);
    await click($('[data-action="trust-hooks"]'));
    expect($("[data-settings-section-error]").textContent).toBe("project files changed; review them again");
    expect($("[data-hooks-trusted]").dataset.hooksTrusted).toBe("false");
  });

  it("shows only the answer to the latest read when answers arrive out of order", async () => {
    const holding = new HoldingTransport().answer("HooksSettings", (args) =>
      args[0] === "project" ? project : views.global,
    );
    fake = holding;
    setTransport(holding);
    await mountWithBridge(<HooksSection />, root, holding, 1);
    holding.pending.shift()?.();
    await act(settle);
    expect($("[data-hooks-path]").textContent).toBe("/h/settings.json");

    await pick($('[data-setting="hooks-scope"]'), "project");
    await pick($('[data-setting="hooks-scope"]'), "global");
    await pick($('[data-setting="hooks-scope"]'), "project");
    expect(holding.pending).toHaveLength(3);
    const [firstProject, lateGlobal, lastProject] = holding.pending;
    lastProject?.();
    await act(settle);
    firstProject?.();
    await act(settle);
    lateGlobal?.();
    await act(settle);
    expect(($('[data-setting="hooks-scope"]') as HTMLSelectElement).value).toBe("project");
    expect($("[data-hooks-path]").textContent).toBe("/w/.kestovan/settings.json");
    expect(root.querySelectorAll("[data-hook-row]")).toHaveLength(3);
    expect(root.querySelector("[data-hooks-trusted]")).not.toBeNull();
  });
});
