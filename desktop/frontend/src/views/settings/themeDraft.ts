// The theme editor's form as plain data: made from a pack's view (or blank for a new pack) and
// turned into what SaveThemePack takes. Kept apart from the component so the mapping can be
// checked on its own.
import {
  baseStyles,
  type ThemePackBackground,
  type ThemePackRecipes,
  type ThemePackSceneBackground,
  type ThemePackView,
  type ThemeSaveInput,
  type ThemeTokenMap,
} from "../../api/themes";
import { themeIDPattern } from "../../theme/appearance";
import { themeTokens, type ThemeMode } from "../../theme/palettes";

export const themeModes: readonly ThemeMode[] = ["light", "dark"];

export interface ThemeDraft {
  // Whether the pack exists already (its id is then fixed and a save replaces it).
  existing: boolean;
  id: string;
  name: string;
  author: string;
  description: string;
  license: string;
  baseStyle: string;
  tokens: Record<ThemeMode, ThemeTokenMap>;
  density: NonNullable<ThemePackRecipes["density"]>;
  corners: NonNullable<ThemePackRecipes["corners"]>;
  background?: ThemePackBackground | undefined;
  taskBackground?: ThemePackSceneBackground | undefined;
  // A new image chosen in the editor, as a data URL ("" keeps the stored one).
  backgroundDataUrl: string;
  taskBackgroundDataUrl: string;
  clearBackground: boolean;
  clearTaskBackground: boolean;
  replace: boolean;
  activate: boolean;
}

// The placement a new image gets when the pack had no background of that kind (the shell's own
// defaults for a record it has to make).
export function newBackground(): ThemePackBackground {
  return {
    image: "",
    focusX: 0.5,
    focusY: 0.5,
    safeArea: "center",
    homeOpacity: 1,
    taskOpacity: 0.28,
    overlayStrength: 0.62,
    paneOpacity: 0.72,
  };
}

export function newTaskBackground(): ThemePackSceneBackground {
  return { image: "", focusX: 0.5, focusY: 0.5, safeArea: "center", opacity: 0.28, overlayStrength: 0.62, paneOpacity: 0.8 };
}

// The form of an existing user pack, or of a new pack when pack is absent. The view's maps and
// records are copied: editing the form never changes the view.
export function draftFromPack(pack?: ThemePackView): ThemeDraft {
  return {
    existing: pack !== undefined,
    id: pack?.id ?? "",
    name: pack?.name ?? "",
    author: pack?.author ?? "",
    description: pack?.description ?? "",
    license: pack?.license ?? "",
    baseStyle: pack?.baseStyle ?? "graphite",
    tokens: { light: { ...pack?.tokens.light }, dark: { ...pack?.tokens.dark } },
    density: pack?.recipes.density ?? "comfortable",
    corners: pack?.recipes.corners ?? "soft",
    background: pack?.background ? { ...pack.background } : undefined,
    taskBackground: pack?.taskBackground ? { ...pack.taskBackground } : undefined,
    backgroundDataUrl: "",
    taskBackgroundDataUrl: "",
    clearBackground: false,
    clearTaskBackground: false,
    replace: pack !== undefined,
    activate: pack?.active ?? false,
  };
}

// One mode's overrides as they are saved: blank entries (the base style's colour) left out, the
// others trimmed. Undefined when no token is overridden.
function savedTokens(map: ThemeTokenMap): ThemeTokenMap | undefined {
  const out: ThemeTokenMap = {};
  for (const [token] of themeTokens) {
    const v = (map[token] ?? "").trim();
    if (v !== "") out[token] = v;
  }
  return Object.keys(out).length > 0 ? out : undefined;
}

export function saveInputOf(d: ThemeDraft): ThemeSaveInput {
  const tokens: ThemeSaveInput["tokens"] = {};
  for (const mode of themeModes) {
    const map = savedTokens(d.tokens[mode]);
    if (map) tokens[mode] = map;
  }
  const input: ThemeSaveInput = {
    id: d.id.trim(),
    name: d.name,
    author: d.author,
    description: d.description,
    license: d.license,
    baseStyle: d.baseStyle,
    tokens,
    recipes: { density: d.density, corners: d.corners },
    replace: d.replace,
    activate: d.activate,
  };
  // A cleared background is dropped whatever else the form holds for it.
  if (d.clearBackground) {
    input.clearBackground = true;
  } else {
    if (d.background) input.background = { ...d.background };
    if (d.backgroundDataUrl !== "") input.backgroundDataUrl = d.backgroundDataUrl;
  }
  if (d.clearTaskBackground) {
    input.clearTaskBackground = true;
  } else {
    if (d.taskBackground) input.taskBackground = { ...d.taskBackground };
    if (d.taskBackgroundDataUrl !== "") input.taskBackgroundDataUrl = d.taskBackgroundDataUrl;
  }
  return input;
}

// Whether id can name a new user pack: the id pattern, and none of the packs that cannot be
// overwritten (the base styles and the official packs, given as taken).
export function isFreeThemeId(id: string, builtinIds: readonly string[]): boolean {
  const trimmed = id.trim();
  if (!themeIDPattern.test(trimmed)) return false;
  return !(baseStyles as readonly string[]).includes(trimmed) && !builtinIds.includes(trimmed);
}

// A picked image that the page may show as a preview: a base64 data URL of one of the three
// image types the packs hold.
const previewablePattern = /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/=]*$/;

export function isPreviewableDataURL(url: string): boolean {
  return previewablePattern.test(url);
}
