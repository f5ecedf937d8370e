import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ThemeImportResult, ThemePackView } from "../../api/themes";
import { onEvent, setTransport, startBridge } from "../../bridge";
import { setLocale } from "../../i18n";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle, themePack } from "../../testing";
import { ThemeLibrary } from "./ThemeLibrary";

const pack = themePack;

const empty: ThemeImportResult = { pack: pack("", "user", { name: "", baseStyle: "" }), replaced: false };

let root: HTMLElement;
let fake: FakeTransport;
let list: ThemePackView[];
let confirmAnswer: boolean;
let imports: ThemeImportResult[];
let changed: number;
let offChanged: () => void;

beforeEach(() => {
  setLocale("en");
  list = [
    pack("graphite", "base", { name: "Graphite", active: true }),
    pack("official-noir-gold", "official", { name: "Noir Gold", nameKey: "settings.themes.official.official-noir-gold.name" }),
    pack("mine", "user", { name: "Mine" }),
  ];
  confirmAnswer = true;
  imports = [];
  changed = 0;
  offChanged = onEvent("theme:changed", () => {
    changed++;
  });
  fake = new FakeTransport()
    .answer("ListThemePacks", () => list)
    .answer("ConfirmAction", () => confirmAnswer)
    .answer("CopyThemePack", (args) => {
      const [, id, name] = args as [string, string, string];
      if (id === "mine") throw new Error('theme "mine" already exists');
      const view = pack(id, "user", { name: name || "Graphite Copy" });
      list = [...list, view];
      return view;
    })
    .answer("DeleteThemePack", (args) => {
      list = list.filter((p) => p.id !== args[0]);
      return null;
    })
    .answer("ExportThemePack", () => "/home/u/mine.kestovan-theme")
    .answer("ImportThemePack", () => imports.shift() ?? empty);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  offChanged();
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const row = (id: string) => $(`[data-theme-row="${id}"]`);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mount() {
  await act(() => {
    render(<ThemeLibrary reloadMs={0} />, root);
  });
  startBridge(fake);
  await act(settle);
}

async function type(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// An import runs a chain of calls (chooser, question, install): a click, then rounds until it ended.
async function importClick() {
  await click($('[data-action="import-theme"]'));
  for (let i = 0; i < 3; i++) await act(settle);
}

const actions = (id: string) => [...row(id).querySelectorAll<HTMLElement>(".theme-library-actions button")].map((b) => b.dataset.action);

describe("ThemeLibrary", () => {
  it("offers a copy of every pack and the other actions for the user's own only", async () => {
    await mount();
    expect(actions("graphite")).toEqual(["copy-theme"]);
    expect(actions("official-noir-gold")).toEqual(["copy-theme"]);
    expect(actions("mine")).toEqual(["copy-theme", "edit-theme", "export-theme", "delete-theme"]);
    expect(queryIn(row("official-noir-gold"), ".theme-library-name").textContent).toBe("Noir Gold");
  });

  it.each([
    ["Bad"],
    ["with space"],
    ["a-"],
    [""],
    ["graphite"],
    ["official-noir-gold"],
  ])("refuses the new id %j before calling", async (id) => {
    await mount();
    await click(queryIn(row("graphite"), '[data-action="copy-theme"]'));
    await type($('[data-copy-field="id"]'), id);
    await click($('[data-action="copy-theme-confirm"]'));
    expect(argsOf("CopyThemePack")).toEqual([]);
    expect($("[data-copy-error]").textContent).toContain("lower-case letters");
  });

  it("copies a pack, shows the shell's refusal, and tells the page the packs changed", async () => {
    await mount();
    await click(queryIn(row("graphite"), '[data-action="copy-theme"]'));
    // A taken id of the user's own is the shell's to refuse.
    await type($('[data-copy-field="id"]'), "mine");
    await click($('[data-action="copy-theme-confirm"]'));
    expect($("[data-theme-library-error]").textContent).toBe('theme "mine" already exists');
    expect(root.querySelector("[data-theme-copy]")).not.toBeNull();

    const reads = argsOf("ListThemePacks").length;
    const before = changed;
    await type($('[data-copy-field="id"]'), " mine-2 ");
    await type($('[data-copy-field="name"]'), "Second");
    await click($('[data-action="copy-theme-confirm"]'));
    await act(settle);
    expect(argsOf("CopyThemePack")).toEqual([
      ["graphite", "mine", ""],
      ["graphite", "mine-2", "Second"],
    ]);
    expect(root.querySelector("[data-theme-library-error]")).toBeNull();
    expect($("[data-theme-notice]").textContent).toBe("Copied as “Second”.");
    expect(root.querySelector("[data-theme-copy]")).toBeNull();
    expect(argsOf("ListThemePacks").length).toBeGreaterThan(reads);
    expect(changed).toBeGreaterThan(before);
    expect(actions("mine-2")).toContain("edit-theme");
  });

  it("exports through the save chooser and shows the path written; a cancelled chooser shows nothing", async () => {
    await mount();
    await click(queryIn(row("mine"), '[data-action="export-theme"]'));
    expect(argsOf("ExportThemePack")).toEqual([["mine", ""]]);
    expect($("[data-theme-notice]").textContent).toBe("Exported to /home/u/mine.kestovan-theme");

    fake.answer("ExportThemePack", () => "");
    await click(queryIn(row("mine"), '[data-action="export-theme"]'));
    expect(root.querySelector("[data-theme-notice]")).toBeNull();
  });

  it("deletes only after the system's confirmation naming the pack", async () => {
    await mount();
    confirmAnswer = false;
    await click(queryIn(row("mine"), '[data-action="delete-theme"]'));
    expect(argsOf("ConfirmAction")).toEqual([
      [
        {
          title: "Delete the theme?",
          message: "The theme “Mine” (mine) and its images are deleted.",
          detail: "When it is in use, the base style shows again.",
          confirmLabel: "Delete",
          cancelLabel: "Cancel",
          destructive: true,
        },
      ],
    ]);
    expect(argsOf("DeleteThemePack")).toEqual([]);

    // The editor of the deleted pack closes with it.
    await click(queryIn(row("mine"), '[data-action="edit-theme"]'));
    expect(root.querySelector('[data-theme-editor="mine"]')).not.toBeNull();
    confirmAnswer = true;
    await click(queryIn(row("mine"), '[data-action="delete-theme"]'));
    await act(settle);
    expect(argsOf("DeleteThemePack")).toEqual([["mine"]]);
    expect(root.querySelector('[data-theme-row="mine"]')).toBeNull();
    expect(root.querySelector("[data-theme-editor]")).toBeNull();
    expect($("[data-theme-notice]").textContent).toBe("Deleted “Mine”.");
  });

  it("imports: a cancelled chooser does nothing, a pack that exists is replaced only on the user's word", async () => {
    await mount();
    // Cancelled.
    await importClick();
    expect(argsOf("ImportThemePack")).toEqual([["", false]]);
    expect(argsOf("ConfirmAction")).toEqual([]);
    expect(root.querySelector("[data-theme-notice]")).toBeNull();

    // A new pack.
    imports = [{ pack: pack("other", "user", { name: "Other" }), replaced: false }];
    await importClick();
    expect($("[data-theme-notice]").textContent).toBe("Imported “Other”.");

    // A pack that exists: declined, then agreed.
    const waiting: ThemeImportResult = { pack: pack("mine", "user", { name: "Mine v2" }), replaced: false, needsReplace: true, pendingId: "pending-mine-7" };
    imports = [waiting];
    confirmAnswer = false;
    await importClick();
    expect(argsOf("ConfirmAction").at(-1)?.[0]).toMatchObject({
      title: "Replace the theme?",
      message: "You have a theme “Mine v2” (mine) already. Replace it with the imported one?",
      destructive: true,
    });
    expect(argsOf("ImportThemePack")).toEqual([
      ["", false],
      ["", false],
      ["", false],
    ]);
    expect(root.querySelector("[data-theme-notice]")).toBeNull();

    imports = [waiting, { pack: pack("mine", "user", { name: "Mine v2" }), replaced: true }];
    confirmAnswer = true;
    await importClick();
    expect(argsOf("ImportThemePack").slice(3)).toEqual([
      ["", false],
      ["", true],
    ]);
    expect($("[data-theme-notice]").textContent).toBe("Imported “Mine v2”, replacing the theme of the same id.");
  });

  it("shows an import's refusal", async () => {
    fake.answer("ImportThemePack", () => {
      throw new Error("theme package must not contain symlinks");
    });
    await mount();
    await click($('[data-action="import-theme"]'));
    expect($("[data-theme-library-error]").textContent).toBe("theme package must not contain symlinks");
  });

  it("opens the editor for a new pack and keeps it open on the pack once saved", async () => {
    fake.answer("SaveThemePack", () => {
      const view = pack("fresh", "user", { name: "Fresh" });
      list = [...list, view];
      return view;
    });
    await mount();
    await click($('[data-action="new-theme"]'));
    expect($("[data-theme-editor]").dataset.themeEditor).toBe("");
    await type($('[data-theme-field="id"]'), "fresh");
    await type($('[data-theme-field="name"]'), "Fresh");
    const before = changed;
    await click($('[data-action="save-theme"]'));
    await act(settle);
    expect($("[data-theme-editor]").dataset.themeEditor).toBe("fresh");
    expect($("[data-theme-notice]").textContent).toBe("Saved “Fresh”.");
    expect(changed).toBeGreaterThan(before);
    expect(root.querySelector('[data-theme-row="fresh"]')).not.toBeNull();
  });
});
