import { afterEach, describe, expect, it } from "vitest";
import { baseStyles } from "../api/themes";
import {
  appearanceFor,
  applyAppearance,
  effectiveMode,
  isThemeAssetURL,
  mix,
  withAlpha,
  type ThemePackLike,
} from "./appearance";
import { palettes, themeTokens } from "./palettes";

const noirGold: ThemePackLike = {
  id: "official-noir-gold",
  baseStyle: "carbon",
  tokens: { dark: { accent: "#D4A93C", bg: "#0b0a08", bogus: "#ffffff", fg: "red" } },
  recipes: { density: "compact", corners: "round" },
  backgroundUrl: "/__kestovan_theme_asset/official-noir-gold/0123456789abcdef/background.webp",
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
};

describe("palettes", () => {
  it("give every base style all 18 tokens as colours in both modes, and differ between modes", () => {
    expect(themeTokens).toHaveLength(18);
    expect(Object.keys(palettes)).toEqual([...baseStyles]);
    for (const style of baseStyles) {
      for (const mode of ["dark", "light"] as const) {
        const p = palettes[style][mode];
        expect(Object.keys(p), `${style} ${mode}`).toEqual(themeTokens.map(([t]) => t));
        for (const [token, colour] of Object.entries(p)) {
          expect(colour, `${style} ${mode} ${token}`).toMatch(/^#[0-9a-f]{6}$/);
        }
      }
      expect(palettes[style].dark.bg).not.toBe(palettes[style].light.bg);
    }
    // No two styles share an accent in a mode.
    for (const mode of ["dark", "light"] as const) {
      expect(new Set(baseStyles.map((s) => palettes[s][mode].accent)).size).toBe(6);
    }
  });

  it("keep graphite's dark mode the page's default look", () => {
    const p = palettes.graphite.dark;
    expect([p.bg, p.bgElev, p.fg, p.fgDim, p.accent, p.warn, p.err]).toEqual([
      "#1a1a2e", "#22223b", "#e6e6f0", "#9a9ab0", "#7f8cff", "#e0b050", "#ff6b6b",
    ]);
  });
});

describe("colour maths", () => {
  it.each([
    ["#000000", "#ffffff", 0, "#000000"],
    ["#000000", "#ffffff", 1, "#ffffff"],
    ["#000000", "#ffffff", 0.5, "#808080"],
    ["#102030", "#ffffff", 2, "#ffffff"],
    ["#00000000", "#ffffffff", 0.5, "#80808080"],
    ["nope", "#ffffff", 0.5, "nope"],
  ])("mix(%s, %s, %s) = %s", (a, b, w, want) => {
    expect(mix(a, b, w)).toBe(want);
  });

  it("multiplies alpha", () => {
    expect(withAlpha("#7f8cff", 0.18)).toBe("#7f8cff2e");
    expect(withAlpha("#7f8cff80", 0.5)).toBe("#7f8cff40");
    expect(withAlpha("#7f8cff", 1)).toBe("#7f8cff");
  });

  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["auto", true, "dark"],
    ["auto", false, "light"],
    [undefined, true, "dark"],
    ["sepia", false, "light"],
  ] as const)("mode %s with a dark system preference %s is %s", (mode, dark, want) => {
    expect(effectiveMode(mode, dark)).toBe(want);
  });
});

describe("appearanceFor", () => {
  it("paints the configured base style with derived properties and default scales", () => {
    const a = appearanceFor({ themeMode: "light", baseStyle: "aurora", effectiveStyle: "aurora" }, true);
    const p = palettes.aurora.light;
    expect(a.mode).toBe("light");
    expect(a.properties["--accent"]).toBe(p.accent);
    expect(a.properties["--sidebar-bg"]).toBe(p.sidebar);
    expect(a.properties["--workspace-files-bg"]).toBe(p.workspaceFiles);
    expect(a.properties["--bg-raised"]).toBe(p.bgElev);
    expect(a.properties["--error"]).toBe(p.err);
    expect(a.properties["--accent-soft"]).toBe(withAlpha(p.accent, 0.18));
    // Light mode darkens the hover accent, dark mode lightens it.
    expect(a.properties["--accent-hover"]).toBe(mix(p.accent, "#000000", 0.14));
    expect(appearanceFor({ themeMode: "dark", baseStyle: "aurora" }, false).properties["--accent-hover"]).toBe(
      mix(palettes.aurora.dark.accent, "#ffffff", 0.14),
    );
    expect(a.properties["--border-strong"]).toBe(mix(p.border, p.fg, 0.25));
    expect(a.properties["--radius-md"]).toBe("6px");
    expect(a.properties["--row-height"]).toBe("32px");
    expect(a.attributes).toEqual({
      "data-theme-mode": "light",
      "data-theme-style": "aurora",
      "data-theme-density": "comfortable",
      "data-theme-corners": "soft",
    });
    expect(Object.keys(a.properties).some((k) => k.startsWith("--theme-"))).toBe(false);
  });

  it("lays a pack's valid tokens over its base style and places its background", () => {
    const a = appearanceFor(
      { themeMode: "dark", baseStyle: "slate", effectiveStyle: "carbon", activePack: noirGold },
      false,
    );
    expect(a.style).toBe("carbon");
    expect(a.properties["--accent"]).toBe("#d4a93c");
    expect(a.properties["--bg"]).toBe("#0b0a08");
    // A bad colour and an unknown token are ignored: carbon's own fg stays.
    expect(a.properties["--fg"]).toBe(palettes.carbon.dark.fg);
    expect(a.properties["--accent-soft"]).toBe(withAlpha("#d4a93c", 0.18));
    expect(a.properties["--radius-md"]).toBe("12px");
    expect(a.properties["--row-height"]).toBe("26px");
    expect(a.properties["--theme-home-image"]).toBe(`url("${noirGold.backgroundUrl ?? ""}")`);
    expect(a.properties["--theme-home-position"]).toBe("73% 43%");
    expect(a.properties["--theme-home-opacity"]).toBe("0.94");
    expect(a.properties["--theme-home-pane"]).toBe(withAlpha("#0b0a08", 0.5));
    expect(a.properties["--theme-home-overlay"]).toBe(withAlpha("#0b0a08", 0.74));
    // No task image: the home image again, at its task opacity.
    expect(a.properties["--theme-task-image"]).toBe(a.properties["--theme-home-image"]);
    expect(a.properties["--theme-task-opacity"]).toBe("0.18");
    expect(a.attributes["data-theme-pack"]).toBe(noirGold.id);
    expect(a.attributes["data-theme-background"]).toBe("");
    expect(a.attributes["data-theme-safe-area"]).toBe("left");
  });

  it("uses a task image of its own and the default pane opacity", () => {
    const home = { ...noirGold.background };
    delete home.paneOpacity;
    const pack: ThemePackLike = {
      ...noirGold,
      background: home,
      taskBackground: { image: "task.png", focusX: 0, focusY: 1, opacity: 0.3, overlayStrength: 0 },
      taskBackgroundUrl: "/__kestovan_theme_asset/mine/abcdef0123456789/task.png",
    };
    const a = appearanceFor({ themeMode: "light", activePack: pack }, false);
    expect(a.style).toBe("carbon");
    expect(a.properties["--theme-home-pane"]).toBe(withAlpha(palettes.carbon.light.bg, 0.72));
    expect(a.properties["--theme-task-image"]).toBe(`url("${pack.taskBackgroundUrl ?? ""}")`);
    expect(a.properties["--theme-task-position"]).toBe("0% 100%");
    expect(a.properties["--theme-task-opacity"]).toBe("0.3");
  });

  it.each([
    "https://example.com/x.png",
    "//example.com/__kestovan_theme_asset/a/b/c.png",
    '/__kestovan_theme_asset/a/b/c.png") ; background: url("x',
    "/__kestovan_theme_asset/a/b/c/d.png",
    "/__kestovan_theme_asset/a/../c.png",
    "/__kestovan_theme_asset/../0123456789abcdef/c.png",
    "/__kestovan_theme_asset/./0123456789abcdef/c.png",
    "/__kestovan_theme_asset/Mine/0123456789abcdef/c.png",
    "/__kestovan_theme_asset/mine-/0123456789abcdef/c.png",
    "/__kestovan_theme_asset/mine/0123456789ABCDEF/c.png",
    "/__kestovan_theme_asset/mine/0123456789abcde/c.png",
    "/__kestovan_theme_asset/mine/0123456789abcdef/c.svg",
    "/__kestovan_theme_asset/mine/0123456789abcdef/..png",
    "/__kestovan_theme_asset/mine/0123456789abcdef/c.PNG",
    "",
  ])("paints no image from %j", (url) => {
    expect(isThemeAssetURL(url)).toBe(false);
    const a = appearanceFor({ activePack: { ...noirGold, backgroundUrl: url } }, true);
    expect(a.properties["--theme-home-image"]).toBeUndefined();
    expect(a.attributes["data-theme-background"]).toBeUndefined();
  });

  it("accepts the URLs the shell builds", () => {
    for (const url of [
      "/__kestovan_theme_asset/a/0123456789abcdef/x.jpg",
      "/__kestovan_theme_asset/official-noir-gold/0123456789abcdef/background.webp",
      "/__kestovan_theme_asset/my-pack-2/abcdef0123456789/Home_1.v2.jpeg",
    ]) {
      expect(isThemeAssetURL(url), url).toBe(true);
    }
  });

  it.each(["toString", "__proto__", "constructor", "huge"])("reads the corners %j as soft", (corners) => {
    const a = appearanceFor({ activePack: { id: "mine", recipes: { corners } as never } }, true);
    expect(a.attributes["data-theme-corners"]).toBe("soft");
    expect(a.properties["--radius-md"]).toBe("6px");
  });

  it("reads an unknown style as graphite", () => {
    const a = appearanceFor({ themeMode: "dark", baseStyle: "ember" as never }, false);
    expect(a.style).toBe("graphite");
    expect(a.properties["--accent"]).toBe(palettes.graphite.dark.accent);
  });
});

describe("applyAppearance", () => {
  const root = document.documentElement;
  afterEach(() => {
    applyAppearance(appearanceFor({ themeMode: "dark" }, true), root);
  });

  it("sets the properties on the root and removes those a later one no longer sets", () => {
    applyAppearance(appearanceFor({ themeMode: "dark", activePack: noirGold }, false), root);
    expect(root.style.getPropertyValue("--accent")).toBe("#d4a93c");
    expect(root.style.getPropertyValue("--theme-home-image")).toContain("background.webp");
    expect(root.style.getPropertyValue("color-scheme")).toBe("dark");
    expect(root.getAttribute("data-theme-pack")).toBe(noirGold.id);

    applyAppearance(appearanceFor({ themeMode: "light", baseStyle: "amber" }, false), root);
    expect(root.style.getPropertyValue("--accent")).toBe(palettes.amber.light.accent);
    expect(root.style.getPropertyValue("--theme-home-image")).toBe("");
    expect(root.hasAttribute("data-theme-pack")).toBe(false);
    expect(root.hasAttribute("data-theme-background")).toBe(false);
    expect(root.getAttribute("data-theme-mode")).toBe("light");
  });
});
