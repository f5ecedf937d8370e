// The theme gallery's operations: the packs there are (six base styles, the official packs, the
// user's own), the appearance in effect, and activating a pack or a base style. The shell leaves
// optional keys out when they are empty.
//
// After every change of the appearance in effect (a pack activated or cleared, a base style
// chosen) the shell sends the event "theme:changed" without payload: listen to it with
// onEvent(themeChangedEvent, ...) and read GetThemeExperience again to repaint.
import { call } from "../bridge";

export const themeChangedEvent = "theme:changed";

export const baseStyles = ["graphite", "aurora", "slate", "carbon", "nocturne", "amber"] as const;
export type BaseStyle = (typeof baseStyles)[number];

export type ThemeMode = "auto" | "dark" | "light";
export type ThemeKind = "base" | "official" | "user";

// Token name -> colour ("#rrggbb" or "#rrggbbaa").
export type ThemeTokenMap = Record<string, string>;

export interface ThemePackTokens {
  light?: ThemeTokenMap;
  dark?: ThemeTokenMap;
}

export interface ThemePackRecipes {
  density?: "compact" | "comfortable";
  corners?: "square" | "soft" | "round";
}

// The home background.
export interface ThemePackBackground {
  image?: string;
  focusX: number;
  focusY: number;
  safeArea?: string;
  homeOpacity: number;
  taskOpacity: number;
  overlayStrength: number;
  paneOpacity?: number;
}

// The task background.
export interface ThemePackSceneBackground {
  image?: string;
  focusX: number;
  focusY: number;
  safeArea?: string;
  opacity: number;
  overlayStrength: number;
  paneOpacity?: number;
}

export interface ThemeContrastWarning {
  mode: string;
  pair: string;
  ratio: number;
  minimum: number;
  suggest?: string;
}

export interface ThemePackView {
  id: string;
  name: string;
  author?: string;
  description?: string;
  license?: string;
  baseStyle: string;
  builtin: boolean;
  kind: ThemeKind;
  active: boolean;
  hasBackground: boolean;
  backgroundUrl?: string;
  taskBackgroundUrl?: string;
  previewUrl?: string;
  nameKey?: string; // official packs: the i18n key of the name
  descriptionKey?: string;
  tokens: ThemePackTokens;
  recipes: ThemePackRecipes;
  background?: ThemePackBackground;
  taskBackground?: ThemePackSceneBackground;
  contrastWarnings?: ThemeContrastWarning[];
}

// Both keys absent when no pack is active.
export interface ThemeActiveView {
  activeThemeId?: string;
  pack?: ThemePackView;
}

export interface ThemeExperienceView {
  themeMode: ThemeMode;
  baseStyle: BaseStyle;
  // The active pack's base style when it names one, else baseStyle.
  effectiveStyle: BaseStyle;
  activeThemeId?: string;
  activePack?: ThemePackView;
}

// Base styles, then official packs in display order, then the user's packs.
export function ListThemePacks(): Promise<ThemePackView[]> {
  return call<ThemePackView[]>("ListThemePacks");
}

export function GetActiveThemePack(): Promise<ThemeActiveView> {
  return call<ThemeActiveView>("GetActiveThemePack");
}

export function GetThemeExperience(): Promise<ThemeExperienceView> {
  return call<ThemeExperienceView>("GetThemeExperience");
}

// An official or user pack; "" clears the active pack. A base style is refused: use
// ActivateBaseStyle.
export function ActivateThemePack(id: string): Promise<null> {
  return call<null>("ActivateThemePack", id);
}

// Chooses a base style (any letter case) and clears the active pack; the mode is kept.
export function ActivateBaseStyle(name: string): Promise<null> {
  return call<null>("ActivateBaseStyle", name);
}

// Base style "graphite", no active pack.
export function RestoreGraphiteAppearance(): Promise<null> {
  return call<null>("RestoreGraphiteAppearance");
}

export function DisableThemePack(): Promise<null> {
  return call<null>("DisableThemePack");
}

export function ResetThemePack(): Promise<null> {
  return call<null>("ResetThemePack");
}

// ---- editing, copying, deleting, importing and exporting user packs ----
// A change sends "theme:changed" only when it changes the appearance in effect (a saved pack
// activated; the active pack saved over, replaced by an import or deleted); reload
// ListThemePacks after each of them.

// What the editor saves. The background records are the manifest's; a data URL (from
// PickThemeBackground or a file read as a data URL) brings a new image, and without one an
// existing pack keeps its stored image. The clear flags drop a background even when a data URL is
// also given.
export interface ThemeSaveInput {
  id: string;
  name: string;
  author?: string;
  description?: string;
  license?: string;
  baseStyle?: string;
  tokens: ThemePackTokens;
  recipes?: ThemePackRecipes;
  background?: ThemePackBackground;
  taskBackground?: ThemePackSceneBackground;
  backgroundDataUrl?: string;
  taskBackgroundDataUrl?: string;
  clearBackground?: boolean;
  clearTaskBackground?: boolean;
  // An existing user pack of this id may be overwritten (else the save is refused).
  replace?: boolean;
  // Make the saved pack the active one.
  activate?: boolean;
}

// What an import did. A cancelled chooser gives an empty pack (id "") and replaced false. When
// the package's pack exists already and replace was off, nothing is installed: needsReplace is
// set, pack is the package's pack, and ImportThemePack("", true) installs it.
export interface ThemeImportResult {
  pack: ThemePackView;
  replaced: boolean;
  needsReplace?: boolean;
  pendingId?: string;
}

// Creates or replaces a user pack; returns its view.
export function SaveThemePack(input: ThemeSaveInput): Promise<ThemePackView> {
  return call<ThemePackView>("SaveThemePack", input);
}

// Copies any pack (base style, official or user) into a new user pack; a blank name gives the
// source's name followed by " Copy".
export function CopyThemePack(sourceId: string, newId: string, newName: string): Promise<ThemePackView> {
  return call<ThemePackView>("CopyThemePack", sourceId, newId, newName);
}

// Deletes a user pack; the active pack is then switched off.
export function DeleteThemePack(id: string): Promise<null> {
  return call<null>("DeleteThemePack", id);
}

// Imports a theme package file; an empty path opens the native chooser ("" and replace true
// installs the import waiting for consent instead).
export function ImportThemePack(path: string, replace: boolean): Promise<ThemeImportResult> {
  return call<ThemeImportResult>("ImportThemePack", path, replace);
}

// Exports a user pack; an empty path opens the native save chooser. Returns the path written
// (with ".kestovan-theme" appended when the path did not end so), "" when the chooser was
// cancelled.
export function ExportThemePack(id: string, path: string): Promise<string> {
  return call<string>("ExportThemePack", id, path);
}

// Opens the native image chooser; returns the picked image as a data URL, "" when cancelled.
export function PickThemeBackground(): Promise<string> {
  return call<string>("PickThemeBackground");
}
