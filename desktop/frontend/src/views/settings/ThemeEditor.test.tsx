import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ThemePackView, ThemeSaveInput } from "../../api/themes";
import { setTransport, startBridge } from "../../bridge";
import { setLocale } from "../../i18n";
import { palettes } from "../../theme/palettes";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../../testing";
import { ThemeEditor } from "./ThemeEditor";
import { draftFromPack, isFreeThemeId, saveInputOf } from "./themeDraft";

const mine: ThemePackView = {
  id: "mine",
  name: "Mine",
  author: "Ann",
  baseStyle: "slate",
  builtin: false,
  kind: "user",
  active: false,
  hasBackground: true,
  backgroundUrl: "/__kestovan_theme_asset/mine/0123456789abcdef/home.png",
  tokens: { dark: { accent: "#112233", fg: "#eeeeee80" }, light: { bg: "#ffffff" } },
  recipes: { density: "compact", corners: "round" },
  background: {
    image: "home.png",
    focusX: 0.2,
    focusY: 0.4,
    safeArea: "left",
    homeOpacity: 0.9,
    taskOpacity: 0.3,
    overlayStrength: 0.5,
    paneOpacity: 0.7,
  },
};

const png = "data:image/png;base64,iVBORw0KGgo=";

let root: HTMLElement;
let fake: FakeTransport;
let saved: ThemePackView[];
let closed: number;
let picked: string;

beforeEach(() => {
  setLocale("en");
  saved = [];
  closed = 0;
  picked = png;
  fake = new FakeTransport()
    .answer("PickThemeBackground", () => picked)
    .answer("SaveThemePack", (args) => {
      const input = args[0] as ThemeSaveInput;
      return { ...mine, id: input.id, name: input.name, contrastWarnings: [{ mode: "dark", pair: "fg/bg", ratio: 1.5, minimum: 4.5 }] };
    });
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const sent = () => fake.calls.filter((c) => c.op === "SaveThemePack").map((c) => c.args[0] as ThemeSaveInput);

// A fresh editor each time (a new form, not the one of an earlier mount).
async function mount(pack?: ThemePackView) {
  await act(() => {
    render(null, root);
  });
  await act(() => {
    render(
      <ThemeEditor
        pack={pack}
        onSaved={(v) => saved.push(v)}
        onClose={() => {
          closed++;
        }}
      />,
      root,
    );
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

async function choose(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLSelectElement).value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

async function submit() {
  await click($('[data-action="save-theme"]'));
  await act(settle);
}

describe("ThemeEditor", () => {
  it("edits an existing pack: its id fixed, blank colours left out, the picker keeping alpha", async () => {
    await mount(mine);
    const id = $('[data-theme-field="id"]') as HTMLInputElement;
    expect(id.value).toBe("mine");
    expect(id.disabled).toBe(true);
    expect(($('[data-theme-field="density"]') as HTMLSelectElement).value).toBe("compact");
    // A blank token shows the base style's colour as its hint and in its picker.
    const bg = $('[data-token-input="dark.bg"]') as HTMLInputElement;
    expect(bg.value).toBe("");
    expect(bg.placeholder).toBe(palettes.slate.dark.bg);
    expect((queryIn($('[data-token-mode="dark"] [data-token="bg"]'), 'input[type="color"]') as HTMLInputElement).value).toBe(
      palettes.slate.dark.bg,
    );
    // The stored image is shown.
    expect($('[data-background="home"] img').getAttribute("src")).toBe(mine.backgroundUrl);

    await type($('[data-theme-field="name"]'), "Mine again");
    await type($('[data-token-input="dark.accent"]'), "  ");
    await type($('[data-token-input="light.err"]'), "#ABCDEF");
    // The picker replaces the colour digits and keeps the override's alpha.
    await type(queryIn($('[data-token-mode="dark"] [data-token="fg"]'), 'input[type="color"]'), "#000000");
    await type($('[data-background="home"] [data-background-field="focusX"]'), "0.75");
    await choose($('[data-background="home"] [data-background-field="safeArea"]'), "right");
    await submit();
    expect(sent()).toEqual([
      {
        id: "mine",
        name: "Mine again",
        author: "Ann",
        description: "",
        license: "",
        baseStyle: "slate",
        tokens: { light: { bg: "#ffffff", err: "#ABCDEF" }, dark: { fg: "#00000080" } },
        recipes: { density: "compact", corners: "round" },
        background: { ...mine.background, focusX: 0.75, safeArea: "right" },
        replace: true,
        activate: false,
      },
    ]);
    // The saved view replaces the form and its contrast warnings show.
    expect(saved.map((v) => v.name)).toEqual(["Mine again"]);
    expect($("[data-theme-warnings] li").textContent).toContain("fg/bg");
    expect($("h3").textContent).toBe("Edit “Mine again”");
  });

  it("gives a new pack its images from the chooser and from a file, or drops a background", async () => {
    await mount();
    const id = $('[data-theme-field="id"]') as HTMLInputElement;
    expect(id.disabled).toBe(false);
    expect(root.querySelector('[data-background-field]')).toBeNull();
    await type(id, " fresh ");
    await type($('[data-theme-field="name"]'), "Fresh");

    // A cancelled chooser changes nothing.
    picked = "";
    await click($('[data-background="home"] [data-action="pick-background"]'));
    expect(root.querySelector('[data-background="home"] [data-background-field]')).toBeNull();
    // A picked image brings the placement controls with their defaults and a preview.
    picked = png;
    await click($('[data-background="home"] [data-action="pick-background"]'));
    expect(($('[data-background="home"] [data-background-field="homeOpacity"]') as HTMLInputElement).value).toBe("1");
    expect($('[data-background="home"] img').getAttribute("src")).toBe(png);

    // The task background from a file of the page, read as a data URL.
    const file = new File([new Uint8Array([0x52, 0x49, 0x46, 0x46])], "task.webp", { type: "image/webp" });
    const input = $('[data-background="task"] [data-background-file]') as HTMLInputElement;
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    await act(() => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    // The file is read on its own time: wait until its controls show (at most 5 s).
    const taskOpacity = '[data-background="task"] [data-background-field="opacity"]';
    for (let i = 0; i < 250 && root.querySelector(taskOpacity) === null; i++) {
      await act(() => new Promise((r) => setTimeout(r, 20)));
    }
    expect(($(taskOpacity) as HTMLInputElement).value).toBe("0.28");

    await submit();
    const first = sent()[0];
    expect(first).toMatchObject({
      id: "fresh",
      replace: false,
      backgroundDataUrl: png,
      background: { image: "", focusX: 0.5, homeOpacity: 1, paneOpacity: 0.72 },
      taskBackground: { image: "", opacity: 0.28, paneOpacity: 0.8 },
    });
    expect(first?.taskBackgroundDataUrl).toMatch(/^data:image\/webp;base64,UklGRg==$/);
    expect(first).not.toHaveProperty("clearBackground");

    // Removing a background sends only the flag, whatever image the form held.
    await mount(mine);
    await click($('[data-background="home"] [data-action="pick-background"]'));
    await click($('[data-background="home"] [data-background-clear]'));
    expect(root.querySelector('[data-background="home"] img')).toBeNull();
    await submit();
    const second = sent()[1];
    expect(second?.id).toBe("mine");
    expect(second?.clearBackground).toBe(true);
    expect(second).not.toHaveProperty("background");
    expect(second).not.toHaveProperty("backgroundDataUrl");
  });

  it("shows a refusal with the form kept, and saves again once told to replace", async () => {
    fake.answer("SaveThemePack", (args) => {
      const input = args[0] as ThemeSaveInput;
      if (!input.replace) throw new Error('theme "taken" already exists; set replace to overwrite');
      return { ...mine, id: input.id, name: input.name, active: true };
    });
    await mount();
    await type($('[data-theme-field="id"]'), "taken");
    await type($('[data-theme-field="name"]'), "Taken");
    await submit();
    expect($("[data-theme-editor-error]").textContent).toBe('theme "taken" already exists; set replace to overwrite');
    expect(($('[data-theme-field="name"]') as HTMLInputElement).value).toBe("Taken");
    expect(saved).toEqual([]);

    await click($('[data-theme-field="replace"]'));
    await click($('[data-theme-field="activate"]'));
    await submit();
    expect(sent().map((s) => [s.replace, s.activate])).toEqual([
      [false, false],
      [true, true],
    ]);
    expect(root.querySelector("[data-theme-editor-error]")).toBeNull();
    expect(saved.map((v) => v.id)).toEqual(["taken"]);
    // Now an edit of the saved pack.
    expect(($('[data-theme-field="id"]') as HTMLInputElement).disabled).toBe(true);

    await click($('[data-action="close-theme-editor"]'));
    expect(closed).toBe(1);
  });

  it("shows a refused image choice", async () => {
    fake.answer("PickThemeBackground", () => {
      throw new Error('background image exceeds 16777216 bytes');
    });
    await mount(mine);
    await click($('[data-background="task"] [data-action="pick-background"]'));
    expect($("[data-theme-editor-error]").textContent).toBe("background image exceeds 16777216 bytes");
    expect(root.querySelector('[data-background="task"] [data-background-field]')).toBeNull();
  });
});

describe("theme drafts", () => {
  it("copy the view's maps and records, so editing the form leaves the view alone", () => {
    const d = draftFromPack(mine);
    d.tokens.dark.accent = "#000000";
    if (d.background) d.background.focusX = 1;
    expect(mine.tokens.dark?.accent).toBe("#112233");
    expect(mine.background?.focusX).toBe(0.2);
    // A pack without overrides saves none.
    expect(saveInputOf(draftFromPack({ ...mine, tokens: {} })).tokens).toEqual({});
  });

  it.each([
    ["mine-2", true],
    [" padded ", true],
    ["a", true],
    ["a".repeat(64), true],
    ["a".repeat(65), false],
    ["", false],
    ["Upper", false],
    ["a-", false],
    ["-a", false],
    ["with space", false],
    ["graphite", false],
    ["official-noir-gold", false],
  ])("id %j free for a new pack: %s", (id, want) => {
    expect(isFreeThemeId(id, ["official-noir-gold"])).toBe(want);
  });
});
