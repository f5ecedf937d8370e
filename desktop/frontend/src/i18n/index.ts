// The views' texts in the interface language: the system's (navigator.language) until the
// desktop language setting is applied. The page's root holds the locale as state
// (useLocaleState), so a change re-renders the whole page; memoised views read LocaleContext.
import { createContext } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";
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

const listeners = new Set<(l: Locale) => void>();

export function setLocale(l: Locale): void {
  if (l === locale) return;
  locale = l;
  for (const listener of [...listeners]) listener(l);
}

// Calls listener with every new locale; returns the remover.
export function onLocaleChange(listener: (l: Locale) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// The locale below the page's root, for views that skip re-rendering with their parent.
export const LocaleContext = createContext<Locale>(locale);

// The locale as state of the calling component: it re-renders (and everything below it) when
// the locale changes.
export function useLocaleState(): Locale {
  const [l, setL] = useState(currentLocale);
  useLayoutEffect(() => {
    // A change between the first render and this subscription still counts.
    setL(currentLocale());
    return onLocaleChange(setL);
  }, []);
  return l;
}

// The text of key with each "{name}" replaced by vars[name].
export function t(key: MessageKey, vars: Record<string, string | number> = {}): string {
  const text = catalogues[locale][key];
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const v = vars[name];
    return v === undefined ? whole : String(v);
  });
}
