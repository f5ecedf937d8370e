import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { FakeTransport } from "../testing";
import { Platform } from "./platform";
import * as win from "./window";

afterEach(() => {
  setTransport(null);
});

// Every operation the front end calls, read from the wrappers' source the way other tools list
// them: call<Type>("Name", ...).
const sources = import.meta.glob<string>(["./*.ts", "!./*.test.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});

describe("api wrappers", () => {
  it("name each bound operation once, as a string literal", () => {
    const names: string[] = [];
    for (const text of Object.values(sources)) {
      for (const m of text.matchAll(/\bcall<[^>]+>\(\s*"([^"]+)"/g)) names.push(m[1] ?? "");
      // No call whose name is not a literal.
      expect(text).not.toMatch(/\bcall<[^>]+>\(\s*[^"\s]/);
    }
    expect(names.sort()).toEqual(
      [
        "CloseMainWindow",
        "GetDesktopZoomFactor",
        "IsMainWindowMaximised",
        "MinimiseMainWindow",
        "Platform",
        "RestartApplication",
        "SaveWindowState",
        "SetDesktopZoomFactor",
        "ToggleMaximiseMainWindow",
      ].sort(),
    );
  });

  it.each<[string, () => Promise<unknown>, unknown[], unknown]>([
    ["Platform", () => Platform(), [], "linux"],
    ["MinimiseMainWindow", () => win.MinimiseMainWindow(), [], null],
    ["ToggleMaximiseMainWindow", () => win.ToggleMaximiseMainWindow(), [], null],
    ["IsMainWindowMaximised", () => win.IsMainWindowMaximised(), [], true],
    ["CloseMainWindow", () => win.CloseMainWindow(), [], null],
    ["SaveWindowState", () => win.SaveWindowState(1240, 720, -100, 30, false), [1240, 720, -100, 30, false], null],
    ["GetDesktopZoomFactor", () => win.GetDesktopZoomFactor(), [], 1.25],
    ["SetDesktopZoomFactor", () => win.SetDesktopZoomFactor(0.5), [0.5], null],
    ["RestartApplication", () => win.RestartApplication(), [], null],
  ])("%s sends its name and arguments", async (op, invoke, args, result) => {
    const fake = new FakeTransport().answer(op, () => result);
    setTransport(fake);
    await expect(invoke()).resolves.toEqual(result);
    expect(fake.calls).toEqual([{ op, args }]);
  });
});
