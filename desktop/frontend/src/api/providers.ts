// The model providers of the settings page and their operations: the configured providers, the
// official vendor's provider as a template that can be added, the curated presets with their
// status; saving a provider, storing and clearing keys, adding and resetting presets, fetching
// model lists and saving refreshed catalogues; and the first-run check and connection of the
// default vendor. Keys travel only towards the shell: a view carries whether a key is set, never
// the key. The shell leaves optional keys out when they are empty; the readers keep exactly the
// keys that carry a value and read every list as a list.
import { call } from "../bridge";
import { bool, isObj, num, obj, optionalStrings, readAll, str, strings } from "./read";

export interface ProviderModelOverrideView {
  model: string;
  reasoningProtocol: string;
  thinking: string;
  supportedEfforts: string[];
  defaultEffort: string;
  vision: boolean | null;
  contextWindow?: number;
}

export interface ProviderView {
  name: string;
  builtIn: boolean;
  added: boolean;
  kind: string;
  baseUrl: string;
  chatUrl: string;
  models: string[];
  visionModels: string[];
  visionModelsConfigured: boolean;
  modelsUrl: string;
  default: string;
  apiKeyEnv: string;
  headers: Record<string, string>;
  extraBody: Record<string, unknown>;
  authHeader: boolean;
  keySet: boolean;
  requiresKey: boolean;
  configured: boolean;
  keySource?: string;
  keySourcePath?: string;
  balanceUrl: string;
  contextWindow: number;
  reasoningProtocol: string;
  thinking: string;
  supportedEfforts: string[];
  defaultEffort: string;
  modelOverrides: ProviderModelOverrideView[];
  modelCatalogFingerprint: string;
}

export type PresetStatus =
  | "available"
  | "installed"
  | "installed_modified"
  | "name_conflict"
  | "similar_existing";

export interface ProviderPresetView {
  id: string;
  label: string;
  description: string;
  keyEnv: string;
  providerNames: string[];
  models: string[];
  added: boolean;
  status: string;
  statusProviderNames: string[];
  keySet: boolean;
  requiresKey: boolean;
  configured: boolean;
  keySource?: string;
  keySourcePath?: string;
}

// The providers' part of the settings view.
export interface ProviderSettings {
  defaultModel: string;
  providers: ProviderView[];
  officialProviders: ProviderView[];
  providerPresets: ProviderPresetView[];
  desktopCurrency: string;
  // The wire dialects the shell knows, sorted; empty when the view leaves them out.
  providerKinds: string[];
}

// One refreshed catalogue, checked by the shell against the fingerprint of the view it came from.
export interface ProviderModelCatalogUpdate {
  name: string;
  expectedFingerprint: string;
  models: string[];
  default: string;
  visionModels: string[];
}

// The texts of a JSON object; other values are dropped.
function textMap(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, value] of Object.entries(obj(v))) {
    if (typeof value === "string") out[k] = value;
  }
  return out;
}

export function readModelOverride(raw: unknown): ProviderModelOverrideView | null {
  if (!isObj(raw) || typeof raw.model !== "string" || raw.model === "") return null;
  const o: ProviderModelOverrideView = {
    model: raw.model,
    reasoningProtocol: str(raw, "reasoningProtocol"),
    thinking: str(raw, "thinking"),
    supportedEfforts: strings(raw.supportedEfforts),
    defaultEffort: str(raw, "defaultEffort"),
    vision: typeof raw.vision === "boolean" ? raw.vision : null,
  };
  const window = num(raw, "contextWindow");
  if (window > 0) o.contextWindow = window;
  return o;
}

export function readProviderView(raw: unknown): ProviderView | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  const v: ProviderView = {
    name: raw.name,
    builtIn: bool(raw, "builtIn"),
    added: bool(raw, "added"),
    kind: str(raw, "kind"),
    baseUrl: str(raw, "baseUrl"),
    chatUrl: str(raw, "chatUrl"),
    models: strings(raw.models),
    visionModels: strings(raw.visionModels),
    visionModelsConfigured: bool(raw, "visionModelsConfigured"),
    modelsUrl: str(raw, "modelsUrl"),
    default: str(raw, "default"),
    apiKeyEnv: str(raw, "apiKeyEnv"),
    headers: textMap(raw.headers),
    extraBody: { ...obj(raw.extraBody) },
    authHeader: bool(raw, "authHeader"),
    keySet: bool(raw, "keySet"),
    requiresKey: bool(raw, "requiresKey"),
    configured: bool(raw, "configured"),
    balanceUrl: str(raw, "balanceUrl"),
    contextWindow: num(raw, "contextWindow"),
    reasoningProtocol: str(raw, "reasoningProtocol"),
    thinking: str(raw, "thinking"),
    supportedEfforts: strings(raw.supportedEfforts),
    defaultEffort: str(raw, "defaultEffort"),
    modelOverrides: readAll(raw.modelOverrides, readModelOverride),
    modelCatalogFingerprint: str(raw, "modelCatalogFingerprint"),
  };
  return optionalStrings(v, raw, ["keySource", "keySourcePath"]);
}

export function readPresetView(raw: unknown): ProviderPresetView | null {
  if (!isObj(raw) || typeof raw.id !== "string" || raw.id === "") return null;
  const p: ProviderPresetView = {
    id: raw.id,
    label: str(raw, "label") || raw.id,
    description: str(raw, "description"),
    keyEnv: str(raw, "keyEnv"),
    providerNames: strings(raw.providerNames),
    models: strings(raw.models),
    added: bool(raw, "added"),
    status: str(raw, "status") || "available",
    statusProviderNames: strings(raw.statusProviderNames),
    keySet: bool(raw, "keySet"),
    requiresKey: bool(raw, "requiresKey"),
    configured: bool(raw, "configured"),
  };
  return optionalStrings(p, raw, ["keySource", "keySourcePath"]);
}

export function readProviderSettings(raw: unknown): ProviderSettings {
  const o = obj(raw);
  return {
    defaultModel: str(o, "defaultModel"),
    providers: readAll(o.providers, readProviderView),
    officialProviders: readAll(o.officialProviders, readProviderView),
    providerPresets: readAll(o.providerPresets, readPresetView),
    desktopCurrency: str(o, "desktopCurrency"),
    providerKinds: strings(o.providerKinds),
  };
}

// The settings view's providers; the shell answers a view even when the configuration cannot
// be read.
export async function Settings(): Promise<ProviderSettings> {
  return readProviderSettings(await settingsRecord());
}

// The whole settings view as the shell sends it; each section reads its own part.
export function settingsRecord(): Promise<unknown> {
  return call<unknown>("Settings");
}

// A returned warning (the rebuild was deferred, ...) as text, "" for none.
const warning = (v: unknown): string => (typeof v === "string" ? v : "");

export function SaveProvider(view: ProviderView): Promise<null> {
  return call<null>("SaveProvider", view);
}

export async function SaveProviderWithKey(view: ProviderView, key: string): Promise<string> {
  return warning(await call<unknown>("SaveProviderWithKey", view, key));
}

export async function AddOfficialProviderAccess(id: string, key: string): Promise<string> {
  return warning(await call<unknown>("AddOfficialProviderAccess", id, key));
}

export async function AddProviderPresetAccess(presetId: string, key: string): Promise<string> {
  return warning(await call<unknown>("AddProviderPresetAccess", presetId, key));
}

// Replaces the same-name providers' edits with the preset's entries; their stored keys stay.
export function ResetProviderPresetAccess(presetId: string): Promise<null> {
  return call<null>("ResetProviderPresetAccess", presetId);
}

// The names of the providers whose catalogue changed.
export async function SaveProviderModelCatalogs(updates: ProviderModelCatalogUpdate[]): Promise<string[]> {
  return strings(await call<unknown>("SaveProviderModelCatalogs", updates));
}

// The vendor's chat models for the view, nothing saved.
export async function FetchProviderModels(view: ProviderView): Promise<string[]> {
  return strings(await call<unknown>("FetchProviderModels", view));
}

// Each provider's fetched chat models by name; a provider whose fetch failed is left out.
export async function FetchAllProviderModels(views: ProviderView[]): Promise<Record<string, string[]>> {
  const out: Record<string, string[]> = {};
  for (const [name, models] of Object.entries(obj(await call<unknown>("FetchAllProviderModels", views)))) {
    if (Array.isArray(models)) out[name] = strings(models);
  }
  return out;
}

// Stores the key, gives the providers that use it access and rebuilds the tab.
export async function SetProviderKey(keyEnv: string, key: string): Promise<string> {
  return warning(await call<unknown>("SetProviderKey", keyEnv, key));
}

// Only stores the key (a custom provider's, before its models are fetched).
export async function SaveProviderKey(keyEnv: string, key: string): Promise<void> {
  await call<unknown>("SaveProviderKey", keyEnv, key);
}

export function ClearProviderKey(keyEnv: string): Promise<null> {
  return call<null>("ClearProviderKey", keyEnv);
}

// Checks the key with the default vendor, stores it and adds the vendor's provider.
export async function ConnectKey(key: string): Promise<string> {
  return warning(await call<unknown>("ConnectKey", key));
}

export async function NeedsOnboarding(): Promise<boolean> {
  return (await call<unknown>("NeedsOnboarding")) === true;
}

// Deletes the provider's entry and its access; the open tabs and model settings that used it move
// to another usable provider.
export function DeleteProvider(name: string): Promise<null> {
  return call<null>("DeleteProvider", name);
}

// The official provider leaves the access list (its entry stays); any other provider is deleted.
export function RemoveProviderAccess(name: string): Promise<null> {
  return call<null>("RemoveProviderAccess", name);
}
