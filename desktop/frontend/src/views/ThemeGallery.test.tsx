import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ThemeExperienceView, ThemePackView } from "../api/themes";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { palettes } from "../theme/palettes";
import { stopAppearance } from "../theme/startup";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle, themePack } from "../testing";
import { ThemeGallery } from "./ThemeGallery";

const pack = themePack;

const official = pack("official-noir-gold", "official", {
  name: "Noir Gold",
  baseStyle: "carbon",
  nameKey: "settings.themes.official.official-noir-gold.name",
  descriptionKey: "settings.themes.official.official-noir-gold.description",
  hasBackground: true,
  tokens: { dark: { accent: "#d4a93c" } },
  backgroundUrl: "/__kestovan_theme_asset/official-noir-gold/0123456789abcdef/background.webp",
  previewUrl: "/__kestovan_theme_asset/official-noir-gold/fedcba9876543210/preview.webp",
  background: {
    image: "background.webp",
    focusX: 0.73,
    focusY: 0.43,
    safeArea: "left",
    homeOpacity: 0.94,
    taskOpacity: 0.18,
    overlayStrength: 0.74,
    paneOpacity: 0.5,
  },
});

let root: HTMLElement;
let fake: FakeTransport;
let list: ThemePackView[];
let experience: ThemeExperienceView;

beforeEach(() => {
  setLocale("en");
  list = [
    pack("graphite", "base", { name: "Graphite", active: true }),
    pack("aurora", "base", { name: "Aurora", baseStyle: "aurora" }),
    official,
    pack("mine", "user", {
      name: "Mine",
      previewUrl: "https://example.com/p.webp",
      contrastWarnings: [{ mode: "dark", pair: "fg/bg", ratio: 2.345, minimum: 4.5 }],
    }),
  ];
  experience = { themeMode: "dark", baseStyle: "graphite", effectiveStyle: "graphite" };
  fake = new FakeTransport()
    .answer("ListThemePacks", () => list)
    .answer("GetThemeExperience", () => experience)
    .answer("ActivateBaseStyle", () => null)
    .answer("ActivateThemePack", () => null)
    .answer("DisableThemePack", () => null);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  stopAppearance();
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mount() {
  await act(() => {
    render(<ThemeGallery reloadMs={0} />, root);
  });
  startBridge(fake);
  await act(settle);
}

describe("ThemeGallery", () => {
  it("lists base styles, official and user packs with their names, previews and warnings", async () => {
    await mount();
    const groups = [...root.querySelectorAll<HTMLElement>("[data-theme-group]")].map((g) => [
      g.dataset.themeGroup,
      [...g.querySelectorAll<HTMLElement>(".theme-card")].map((c) => c.dataset.themeId),
    ]);
    expect(groups).toEqual([
      ["base", ["graphite", "aurora"]],
      ["official", ["official-noir-gold"]],
      ["user", ["mine"]],
    ]);
    // The official pack's name and description come from its text keys.
    const noir = $('[data-theme-id="official-noir-gold"]');
    expect(noir.querySelector(".theme-card-name")?.textContent).toBe("Noir Gold");
    expect(noir.querySelector("button")?.title).toContain("black velvet stage");
    expect(noir.querySelector("img")?.getAttribute("src")).toBe(official.previewUrl);
    // A preview from anywhere else is not loaded: the pack shows its colours instead.
    const mine = $('[data-theme-id="mine"]');
    expect(mine.querySelector("img")).toBeNull();
    expect(mine.querySelectorAll(".theme-swatch")).toHaveLength(4);
    expect(mine.querySelector("[data-theme-warnings] summary")?.textContent).toBe("1 contrast warnings");
    expect(mine.querySelector("[data-theme-warnings] li")?.textContent).toBe(
      "dark: fg/bg has a contrast of 2.35:1 (at least 4.5:1 reads well)",
    );
    // The active one is marked; no pack is active, so there is nothing to switch off.
    expect($('[data-theme-id="graphite"] button').getAttribute("aria-pressed")).toBe("true");
    expect($('[data-theme-id="aurora"] button').getAttribute("aria-pressed")).toBe("false");
    expect(root.querySelector('[data-action="disable-theme"]')).toBeNull();
    // A base style's swatches are its palette in the painted mode.
    const swatch = $('[data-theme-id="aurora"] .theme-swatch[data-token="accent"]');
    expect(swatch.style.getPropertyValue("--swatch")).toBe(palettes.aurora.dark.accent);
  });

  it("activates a base style or a pack by its own operation and repaints the page", async () => {
    await mount();
    experience = { themeMode: "dark", baseStyle: "aurora", effectiveStyle: "aurora" };
    list = list.map((p) => ({ ...p, active: p.id === "aurora" }));
    await click($('[data-theme-id="aurora"] button'));
    expect(argsOf("ActivateBaseStyle")).toEqual([["aurora"]]);
    expect(argsOf("ActivateThemePack")).toEqual([]);
    await act(settle);
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe(palettes.aurora.dark.accent);
    expect($('[data-theme-id="aurora"] button').getAttribute("aria-pressed")).toBe("true");

    experience = { themeMode: "dark", baseStyle: "aurora", effectiveStyle: "carbon", activeThemeId: official.id, activePack: official };
    list = list.map((p) => ({ ...p, active: p.id === official.id }));
    await click($('[data-theme-id="official-noir-gold"] button'));
    expect(argsOf("ActivateThemePack")).toEqual([["official-noir-gold"]]);
    await act(settle);
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe("#d4a93c");
    expect(document.documentElement.hasAttribute("data-theme-background")).toBe(true);

    // Clicking the one in effect changes nothing.
    await click($('[data-theme-id="official-noir-gold"] button'));
    expect(argsOf("ActivateThemePack")).toHaveLength(1);

    // Switching the pack off brings the configured base style back.
    expect($("[data-theme-gallery] .theme-current").textContent).toContain("Theme in use: Noir Gold");
    experience = { themeMode: "dark", baseStyle: "aurora", effectiveStyle: "aurora" };
    list = list.map((p) => ({ ...p, active: p.id === "aurora" }));
    await click($('[data-action="disable-theme"]'));
    expect(argsOf("DisableThemePack")).toEqual([[]]);
    await act(settle);
    expect(document.documentElement.hasAttribute("data-theme-background")).toBe(false);
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe(palettes.aurora.dark.accent);
    expect(root.querySelector('[data-action="disable-theme"]')).toBeNull();
  });

  it("shows a refusal and reads the gallery again", async () => {
    fake.answer("ActivateThemePack", () => {
      throw new Error('theme "mine" is missing or invalid');
    });
    await mount();
    const reads = argsOf("ListThemePacks").length;
    list = list.filter((p) => p.id !== "mine");
    await click($('[data-theme-id="mine"] button'));
    await act(settle);
    expect($("[data-theme-error]").textContent).toBe('theme "mine" is missing or invalid');
    expect(argsOf("ListThemePacks").length).toBeGreaterThan(reads);
    expect(root.querySelector('[data-theme-id="mine"]')).toBeNull();
  });

  it("reads the gallery again on the shell's appearance event", async () => {
    await mount();
    list = list.map((p) => ({ ...p, active: p.id === "mine" }));
    await act(() => {
      fake.emit(["theme:changed"]);
    });
    await act(settle);
    expect($('[data-theme-id="mine"] button').getAttribute("aria-pressed")).toBe("true");
    expect($("[data-theme-gallery] .theme-current").textContent).toContain("Mine");
  });
});
