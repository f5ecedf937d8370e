import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, startBridge } from "../bridge";
import { FakeTransport, settle } from "../testing";
import { palettes } from "./palettes";
import { firstPaintWaitMs, startAppearance, stopAppearance } from "./startup";

const root = document.documentElement;
let fake: FakeTransport;
let dark = true;
let mediaListener: (() => void) | null = null;

beforeEach(() => {
  dark = true;
  vi.spyOn(window, "matchMedia").mockImplementation(
    (query: string) =>
      ({
        get matches() {
          return query === "(prefers-color-scheme: dark)" && dark;
        },
        addEventListener: (_: string, fn: () => void) => {
          mediaListener = fn;
        },
        removeEventListener: () => {
          mediaListener = null;
        },
      }) as unknown as MediaQueryList,
  );
  fake = new FakeTransport();
  setTransport(fake);
});

afterEach(() => {
  stopAppearance();
  setTransport(null);
  vi.useRealTimers();
});

describe("startAppearance", () => {
  it("paints the appearance before it resolves, then follows the system and the shell", async () => {
    fake.answer("GetThemeExperience", () => ({ themeMode: "auto", baseStyle: "slate", effectiveStyle: "slate" }));
    await startAppearance();
    expect(root.getAttribute("data-theme-mode")).toBe("dark");
    expect(root.style.getPropertyValue("--accent")).toBe(palettes.slate.dark.accent);

    // The system turns light: "auto" follows without asking the shell again.
    dark = false;
    mediaListener?.();
    expect(root.getAttribute("data-theme-mode")).toBe("light");
    expect(root.style.getPropertyValue("--accent")).toBe(palettes.slate.light.accent);
    expect(fake.ops()).toEqual(["GetThemeExperience"]);

    // The shell's event reads it again.
    fake.answer("GetThemeExperience", () => ({ themeMode: "dark", baseStyle: "amber", effectiveStyle: "amber" }));
    startBridge(fake);
    fake.emit(["theme:changed"]);
    await settle();
    expect(root.style.getPropertyValue("--accent")).toBe(palettes.amber.dark.accent);
  });

  it("leaves the page as it is when the read fails, and stops waiting for one that hangs", async () => {
    fake.answer("GetThemeExperience", () => ({ themeMode: "light", baseStyle: "carbon" }));
    await startAppearance();
    fake.answer("GetThemeExperience", () => {
      throw new Error("not bound");
    });
    await startAppearance();
    expect(root.style.getPropertyValue("--accent")).toBe(palettes.carbon.light.accent);

    vi.useFakeTimers();
    fake.send = () => new Promise(() => undefined);
    let done = false;
    void startAppearance().then(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(firstPaintWaitMs - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });
});
