// The edit form of a provider as texts, and the view it makes: lists one entry a line (efforts
// also by commas), headers one "Name: value" a line, the extra body as a JSON object. The keys
// the form does not edit (model overrides, flags of the view) come from the view it started from.
import type { ProviderView } from "../api/providers";
import { isObj } from "../api/read";

export interface ProviderForm {
  name: string;
  kind: string;
  baseUrl: string;
  chatUrl: string;
  modelsUrl: string;
  apiKeyEnv: string;
  models: string;
  default: string;
  visionModels: string;
  headers: string;
  extraBody: string;
  authHeader: boolean;
  balanceUrl: string;
  contextWindow: string;
  reasoningProtocol: string;
  thinking: string;
  supportedEfforts: string;
  defaultEffort: string;
}

// A provider not configured yet.
export function blankView(): ProviderView {
  return {
    name: "",
    builtIn: false,
    added: false,
    kind: "openai",
    baseUrl: "",
    chatUrl: "",
    models: [],
    visionModels: [],
    visionModelsConfigured: false,
    modelsUrl: "",
    default: "",
    apiKeyEnv: "",
    headers: {},
    extraBody: {},
    authHeader: false,
    keySet: false,
    requiresKey: false,
    configured: false,
    balanceUrl: "",
    contextWindow: 0,
    reasoningProtocol: "",
    thinking: "",
    supportedEfforts: [],
    defaultEffort: "",
    modelOverrides: [],
    modelCatalogFingerprint: "",
  };
}

export function formFromView(v: ProviderView): ProviderForm {
  const body = Object.keys(v.extraBody).length === 0 ? "" : JSON.stringify(v.extraBody, null, 2);
  return {
    name: v.name,
    kind: v.kind,
    baseUrl: v.baseUrl,
    chatUrl: v.chatUrl,
    modelsUrl: v.modelsUrl,
    apiKeyEnv: v.apiKeyEnv,
    models: v.models.join("\n"),
    default: v.default,
    visionModels: v.visionModels.join("\n"),
    headers: Object.entries(v.headers)
      .map(([k, value]) => `${k}: ${value}`)
      .join("\n"),
    extraBody: body,
    authHeader: v.authHeader,
    balanceUrl: v.balanceUrl,
    contextWindow: v.contextWindow === 0 ? "" : String(v.contextWindow),
    reasoningProtocol: v.reasoningProtocol,
    thinking: v.thinking,
    supportedEfforts: v.supportedEfforts.join(", "),
    defaultEffort: v.defaultEffort,
  };
}

// The lines of text, trimmed, blanks and repeats dropped.
export function lines(text: string, separators = /\n/): string[] {
  const out: string[] = [];
  for (const part of text.split(separators)) {
    const s = part.trim();
    if (s !== "" && !out.includes(s)) out.push(s);
  }
  return out;
}

// What is wrong with a form's field, by the field's name.
export class FormError extends Error {
  constructor(
    readonly field: keyof ProviderForm,
    message: string,
  ) {
    super(message);
  }
}

function headersOf(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of lines(text)) {
    const at = line.indexOf(":");
    const name = at < 0 ? "" : line.slice(0, at).trim();
    if (name === "") throw new FormError("headers", line);
    out[name] = line.slice(at + 1).trim();
  }
  return out;
}

function extraBodyOf(text: string): Record<string, unknown> {
  if (text.trim() === "") return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new FormError("extraBody", text);
  }
  if (!isObj(parsed)) throw new FormError("extraBody", text);
  return parsed;
}

function windowOf(text: string): number {
  const s = text.trim();
  if (s === "") return 0;
  if (!/^\d+$/.test(s)) throw new FormError("contextWindow", s);
  return Number(s);
}

// The view the form describes, over base; throws FormError for a field it cannot read. Whether
// the vision models are configured stays as base has it unless the form lists some.
export function viewFromForm(f: ProviderForm, base: ProviderView): ProviderView {
  const visionModels = lines(f.visionModels);
  return {
    ...base,
    name: f.name.trim(),
    kind: f.kind.trim(),
    baseUrl: f.baseUrl.trim(),
    chatUrl: f.chatUrl.trim(),
    modelsUrl: f.modelsUrl.trim(),
    apiKeyEnv: f.apiKeyEnv.trim(),
    models: lines(f.models),
    default: f.default.trim(),
    visionModels,
    visionModelsConfigured: base.visionModelsConfigured || visionModels.length > 0,
    headers: headersOf(f.headers),
    extraBody: extraBodyOf(f.extraBody),
    authHeader: f.authHeader,
    balanceUrl: f.balanceUrl.trim(),
    contextWindow: windowOf(f.contextWindow),
    reasoningProtocol: f.reasoningProtocol.trim(),
    thinking: f.thinking.trim(),
    supportedEfforts: lines(f.supportedEfforts, /[\n,]/),
    defaultEffort: f.defaultEffort.trim(),
  };
}

// What the first-run screen makes of the error text of connecting the default vendor: a wrong
// key ("status" followed by 401 or 403, or "invalid"), an unreachable vendor ("network",
// "unreachable", "timeout" or "dial"), or the text itself.
export type ConnectFailure = "wrongKey" | "unreachable" | "other";

export function connectFailure(text: string): ConnectFailure {
  if (/\bstatus\s+(401|403)\b/i.test(text) || /\binvalid\b/i.test(text)) return "wrongKey";
  if (/network|unreachable|timeout|dial/i.test(text)) return "unreachable";
  return "other";
}
