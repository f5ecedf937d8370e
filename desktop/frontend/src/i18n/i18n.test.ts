import { afterEach, describe, expect, it } from "vitest";
import { catalogues, localeFor, setLocale, t } from ".";

afterEach(() => {
  setLocale("en");
});

describe("catalogues", () => {
  it("have the same keys and no empty text", () => {
    const keys = Object.keys(catalogues.en).sort();
    for (const [locale, catalogue] of Object.entries(catalogues)) {
      expect(Object.keys(catalogue).sort(), locale).toEqual(keys);
      for (const [key, text] of Object.entries(catalogue)) expect(text.trim(), `${locale} ${key}`).not.toBe("");
    }
  });

  it("use the same placeholders in every language", () => {
    const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const [key, text] of Object.entries(catalogues.en)) {
      for (const catalogue of [catalogues["zh-Hans"], catalogues["zh-Hant"]]) {
        expect(placeholders(catalogue[key as keyof typeof catalogue]), key).toEqual(placeholders(text));
      }
    }
  });
});

describe("locale", () => {
  it.each([
    ["en-US", "en"],
    ["fr", "en"],
    ["", "en"],
    [undefined, "en"],
    ["zh", "zh-Hans"],
    ["zh-CN", "zh-Hans"],
    ["zh-SG", "zh-Hans"],
    ["zh-Hans-HK", "zh-Hans"],
    ["zh-TW", "zh-Hant"],
    ["zh_HK", "zh-Hant"],
    ["zh-MO", "zh-Hant"],
    ["zh-Hant", "zh-Hant"],
    ["zh-Hant-CN", "zh-Hant"],
  ])("%s reads as %s", (tag, want) => {
    expect(localeFor(tag)).toBe(want);
  });

  it("fills placeholders in the chosen language", () => {
    setLocale("zh-Hant");
    expect(t("zoom.note", { percent: 110 })).toBe("縮放 110% 將在 Kestovan 下次啟動時生效。");
    setLocale("en");
    expect(t("zoom.failed", { error: "disk full" })).toBe("The zoom could not be saved: disk full");
  });
});
