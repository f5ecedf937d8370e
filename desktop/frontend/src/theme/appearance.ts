// The desktop appearance as CSS custom properties on the document: the palette of the effective
// base style in the effective mode with the active pack's tokens over it, properties derived from
// those colours (hover, soft and border mixes), the density and corner scales, and the active
// pack's background images with their placement and opacities.
import type { ThemeExperienceView, ThemePackBackground, ThemePackSceneBackground, ThemePackView } from "../api/themes";
import { isBaseStyle, paletteOf, themeTokens, type Palette, type ThemeMode } from "./palettes";

// What the page needs to paint: the parts of the shell's records it reads.
type ThemeBackgroundLike = Partial<ThemePackBackground> & Partial<ThemePackSceneBackground>;

// Read defensively: a field the record lacks falls back to the base style's or the default.
export type ThemePackLike = { id: string } & Partial<
  Pick<ThemePackView, "baseStyle" | "tokens" | "recipes" | "backgroundUrl" | "taskBackgroundUrl">
> & {
  background?: ThemeBackgroundLike;
  taskBackground?: ThemeBackgroundLike;
};

export type ExperienceLike = Partial<
  Pick<ThemeExperienceView, "themeMode" | "baseStyle" | "effectiveStyle" | "activeThemeId">
> & { activePack?: ThemePackLike };

// What applying an appearance sets: custom properties and data attributes of the root element.
export interface AppearanceResult {
  mode: ThemeMode;
  style: string;
  properties: Record<string, string>;
  attributes: Record<string, string>;
}

export const colourPattern = /^#([0-9a-f]{6}|[0-9a-f]{8})$/i;

// Only images the desktop's own asset server answers may be painted: a path of the page's own
// origin under the theme asset prefix made of a theme id, a digest (16 lower-case hexadecimal
// digits) and an image name, as the shell builds them; nothing else (no "..", nothing that could
// end the CSS url()).
const assetPrefix = "/__kestovan_theme_asset/";
export const themeIDPattern = /^[a-z][a-z0-9-]{0,62}[a-z0-9]$|^[a-z]$/;
const digestPattern = /^[0-9a-f]{16}$/;
const themeImageNamePattern = /^[a-zA-Z0-9][a-zA-Z0-9._-]{0,120}\.(png|jpe?g|webp)$/;

export function isThemeAssetURL(url: string | undefined): url is string {
  if (typeof url !== "string" || !url.startsWith(assetPrefix)) return false;
  const parts = url.slice(assetPrefix.length).split("/");
  if (parts.length !== 3) return false;
  const [id, digest, name] = parts as [string, string, string];
  return themeIDPattern.test(id) && digestPattern.test(digest) && themeImageNamePattern.test(name);
}

interface RGBA {
  r: number;
  g: number;
  b: number;
  a: number;
}

export function parseColour(hex: string): RGBA | null {
  if (!colourPattern.test(hex)) return null;
  const n = (i: number) => parseInt(hex.slice(i, i + 2), 16);
  return { r: n(1), g: n(3), b: n(5), a: hex.length === 9 ? n(7) / 255 : 1 };
}

const byte = (v: number) => Math.round(Math.min(255, Math.max(0, v)));
const hex2 = (v: number) => byte(v).toString(16).padStart(2, "0");

function toHex(c: RGBA): string {
  return `#${hex2(c.r)}${hex2(c.g)}${hex2(c.b)}${c.a < 1 ? hex2(c.a * 255) : ""}`;
}

// a moved towards b by weight (0 keeps a, 1 gives b), channel by channel.
export function mix(a: string, b: string, weight: number): string {
  const x = parseColour(a);
  const y = parseColour(b);
  if (!x || !y) return a;
  const w = clamp01(weight);
  const at = (p: number, q: number) => p + (q - p) * w;
  return toHex({ r: at(x.r, y.r), g: at(x.g, y.g), b: at(x.b, y.b), a: at(x.a, y.a) });
}

// The colour at alpha (0..1) times its own.
export function withAlpha(colour: string, alpha: number): string {
  const c = parseColour(colour);
  if (!c) return colour;
  return toHex({ ...c, a: c.a * clamp01(alpha) });
}

function clamp01(v: unknown): number {
  const n = typeof v === "number" && Number.isFinite(v) ? v : 0;
  return Math.min(1, Math.max(0, n));
}

// "auto" follows the system's preference; anything else but "light" is dark.
export function effectiveMode(themeMode: string | undefined, prefersDark: boolean): ThemeMode {
  if (themeMode === "light") return "light";
  if (themeMode === "dark") return "dark";
  return prefersDark ? "dark" : "light";
}

// The base palette with the pack's tokens of that mode over it; values that are not colours, and
// names that are not tokens, are ignored.
export function effectivePalette(style: string, mode: ThemeMode, pack?: ThemePackLike): Palette {
  const palette = paletteOf(style, mode);
  const overrides = pack?.tokens?.[mode] ?? {};
  for (const [token] of themeTokens) {
    const v = overrides[token];
    if (typeof v === "string" && colourPattern.test(v.trim())) palette[token] = v.trim().toLowerCase();
  }
  return palette;
}

// Properties computed from the palette. --bg-raised and --error keep the names the older rules
// use.
export function derivedProperties(p: Palette, mode: ThemeMode): Record<string, string> {
  const toward = mode === "dark" ? "#ffffff" : "#000000";
  return {
    "--bg-raised": p.bgElev,
    "--error": p.err,
    "--accent-hover": mix(p.accent, toward, 0.14),
    "--accent-soft": withAlpha(p.accent, 0.18),
    "--accent-border": withAlpha(p.accent, 0.45),
    "--focus-ring": withAlpha(p.accent, 0.55),
    "--hover-bg": withAlpha(p.fg, 0.06),
    "--active-bg": withAlpha(p.fg, 0.1),
    "--border-strong": mix(p.border, p.fg, 0.25),
    "--ok-soft": withAlpha(p.ok, 0.16),
    "--warn-soft": withAlpha(p.warn, 0.16),
    "--err-soft": withAlpha(p.err, 0.16),
    "--shadow": mode === "dark" ? "0 8px 24px #00000066" : "0 8px 24px #1c1c2b22",
  };
}

export const densityScales: Record<string, Record<string, string>> = {
  comfortable: {
    "--density-scale": "1",
    "--space-xs": "4px",
    "--space-sm": "8px",
    "--space-md": "12px",
    "--space-lg": "16px",
    "--row-height": "32px",
    "--control-height": "30px",
  },
  compact: {
    "--density-scale": "0.8",
    "--space-xs": "3px",
    "--space-sm": "6px",
    "--space-md": "9px",
    "--space-lg": "12px",
    "--row-height": "26px",
    "--control-height": "26px",
  },
};

export const cornerScales: Record<string, Record<string, string>> = {
  square: { "--radius-sm": "0px", "--radius-md": "0px", "--radius-lg": "0px", "--radius-pill": "0px" },
  soft: { "--radius-sm": "4px", "--radius-md": "6px", "--radius-lg": "10px", "--radius-pill": "999px" },
  round: { "--radius-sm": "8px", "--radius-md": "12px", "--radius-lg": "18px", "--radius-pill": "999px" },
};

const percent = (v: number) => `${String(Math.round(clamp01(v) * 1000) / 10)}%`;
const number = (v: number) => String(Math.round(clamp01(v) * 1000) / 1000);

// The image layers of a pack: the home image on home and idle surfaces, the task image (or the
// home image again, at its task opacity) behind tasks. Panes over an image are the page colour at
// the pane opacity; the overlay is the page colour at the overlay strength.
function backgroundProperties(pack: ThemePackLike, p: Palette): Record<string, string> | null {
  const home = pack.background;
  const task = pack.taskBackground;
  const homeURL = home?.image && isThemeAssetURL(pack.backgroundUrl) ? pack.backgroundUrl : "";
  const taskURL = task?.image && isThemeAssetURL(pack.taskBackgroundUrl) ? pack.taskBackgroundUrl : "";
  if (!homeURL && !taskURL) return null;
  const out: Record<string, string> = {};
  const place = (prefix: string, url: string, bg: ThemeBackgroundLike, opacity: number) => {
    out[`${prefix}-image`] = `url("${url}")`;
    out[`${prefix}-position`] = `${percent(bg.focusX ?? 0.5)} ${percent(bg.focusY ?? 0.5)}`;
    out[`${prefix}-size`] = "cover";
    out[`${prefix}-opacity`] = number(opacity);
    out[`${prefix}-overlay`] = withAlpha(p.bg, clamp01(bg.overlayStrength));
    out[`${prefix}-pane`] = withAlpha(p.bg, bg.paneOpacity ?? 0.72);
  };
  if (homeURL && home) place("--theme-home", homeURL, home, home.homeOpacity ?? 1);
  if (taskURL && task) place("--theme-task", taskURL, task, task.opacity ?? 1);
  else if (homeURL && home) place("--theme-task", homeURL, home, home.taskOpacity ?? 0);
  if (!homeURL && task) {
    // A pack with only a task image shows nothing behind the home surfaces.
    place("--theme-home", taskURL, task, 0);
  }
  return out;
}

// Everything one appearance sets on the root element.
export function appearanceFor(exp: ExperienceLike, prefersDark: boolean): AppearanceResult {
  const mode = effectiveMode(exp.themeMode, prefersDark);
  const pack = exp.activePack;
  const candidates = [exp.effectiveStyle, pack?.baseStyle, exp.baseStyle];
  const style = candidates.find((s) => typeof s === "string" && isBaseStyle(s)) ?? "graphite";
  const palette = effectivePalette(style, mode, pack);
  const properties: Record<string, string> = {};
  for (const [token, cssVar] of themeTokens) properties[cssVar] = palette[token];
  Object.assign(properties, derivedProperties(palette, mode));
  const density = pack?.recipes?.density === "compact" ? "compact" : "comfortable";
  const asked = pack?.recipes?.corners;
  const corners = typeof asked === "string" && Object.hasOwn(cornerScales, asked) ? asked : "soft";
  Object.assign(properties, densityScales[density], cornerScales[corners]);
  const attributes: Record<string, string> = {
    "data-theme-mode": mode,
    "data-theme-style": style,
    "data-theme-density": density,
    "data-theme-corners": corners,
  };
  if (pack?.id) attributes["data-theme-pack"] = pack.id;
  const layers = pack ? backgroundProperties(pack, palette) : null;
  if (pack && layers) {
    Object.assign(properties, layers);
    attributes["data-theme-background"] = "";
    const area = pack.background?.safeArea ?? pack.taskBackground?.safeArea ?? "center";
    attributes["data-theme-safe-area"] = ["left", "right", "center"].includes(area) ? area : "center";
  }
  return { mode, style, properties, attributes };
}

// The properties and attributes set by the previous apply, so a later one removes what it no
// longer sets (a pack's background after switching it off).
const applied = new WeakMap<HTMLElement, AppearanceResult>();

export function applyAppearance(result: AppearanceResult, root: HTMLElement = document.documentElement): void {
  const before = applied.get(root);
  for (const name of Object.keys(before?.properties ?? {})) {
    if (!(name in result.properties)) root.style.removeProperty(name);
  }
  for (const name of Object.keys(before?.attributes ?? {})) {
    if (!(name in result.attributes)) root.removeAttribute(name);
  }
  for (const [name, value] of Object.entries(result.properties)) root.style.setProperty(name, value);
  for (const [name, value] of Object.entries(result.attributes)) root.setAttribute(name, value);
  root.style.setProperty("color-scheme", result.mode);
  applied.set(root, result);
}
