import { describe, expect, it } from "vitest";
import { EpochStore } from "./epochs";

describe("EpochStore", () => {
  it("accepts unstamped events and any epoch until one is known, then only that one", () => {
    const s = new EpochStore();
    expect(s.accepts("t", "e1")).toBe(true);
    s.fromView("t", "e1", s.mark());
    expect([s.accepts("t", "e1"), s.accepts("t", "e0"), s.accepts("t", "")]).toEqual([true, false, true]);
    // Other tabs keep their own.
    expect(s.accepts("u", "e0")).toBe(true);
    s.rebuilt("t", "e2");
    expect([s.accepts("t", "e1"), s.accepts("t", "e2")]).toEqual([false, true]);
  });

  it("ignores a view asked for before the tab's last rebuild notice", () => {
    const s = new EpochStore();
    const before = s.mark();
    s.rebuilt("t", "new");
    // The view left the shell before the rebuild and still names the old epoch.
    s.fromView("t", "old", before);
    expect(s.epoch("t")).toBe("new");
    // A view asked for afterwards counts; so do views of tabs without a notice.
    s.fromView("t", "newer", s.mark());
    s.fromView("u", "x", before);
    expect([s.epoch("t"), s.epoch("u")]).toEqual(["newer", "x"]);
  });
});
