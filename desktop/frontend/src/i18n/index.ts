// The views' texts in the interface language. For now the language follows the system's
// (navigator.language); a language setting of the program replaces that later.
import { en, type Catalogue, type MessageKey } from "./en";
import { zhHans } from "./zh-Hans";
import { zhHant } from "./zh-Hant";

export type { MessageKey } from "./en";
export type Locale = "en" | "zh-Hans" | "zh-Hant";

export const catalogues: Record<Locale, Catalogue> = { en, "zh-Hans": zhHans, "zh-Hant": zhHant };

// The catalogue for a BCP 47 tag: Chinese written with traditional characters (an explicit
// "Hant" script, or Taiwan, Hong Kong and Macau without a script) gets zh-Hant, other Chinese
// zh-Hans, everything else English.
export function localeFor(tag: string | undefined): Locale {
  const parts = (tag ?? "").toLowerCase().replace(/_/g, "-").split("-");
  if (parts[0] !== "zh") return "en";
  if (parts.includes("hant")) return "zh-Hant";
  if (parts.includes("hans")) return "zh-Hans";
  return parts.some((p) => p === "tw" || p === "hk" || p === "mo") ? "zh-Hant" : "zh-Hans";
}

let locale = localeFor(typeof navigator === "undefined" ? undefined : navigator.language);

export function currentLocale(): Locale {
  return locale;
}

export function setLocale(l: Locale): void {
  locale = l;
}

// The text of key with each "{name}" replaced by vars[name].
export function t(key: MessageKey, vars: Record<string, string | number> = {}): string {
  const text = catalogues[locale][key];
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const v = vars[name];
    return v === undefined ? whole : String(v);
  });
}
