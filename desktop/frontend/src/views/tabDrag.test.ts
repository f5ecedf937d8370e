import { describe, expect, it } from "vitest";
import { dragOrder, type Span } from "./tabDrag";

// Four tabs a, b, c, d side by side, 100 px each from 0; d is wider (200 px).
const places = new Map<string, Span>([
  ["a", { left: 0, width: 100 }],
  ["b", { left: 100, width: 100 }],
  ["c", { left: 200, width: 100 }],
  ["d", { left: 300, width: 200 }],
]);
const ids = ["a", "b", "c", "d"];

describe("drag order", () => {
  it.each<[string, number, string]>([
    ["a", -50, "abcd"],
    ["a", 140, "abcd"],
    ["a", 160, "bacd"],
    ["a", 260, "bcad"],
    ["a", 390, "bcad"],
    ["a", 410, "bcda"],
    ["a", 2000, "bcda"],
    ["d", 10, "dabc"],
    ["d", 60, "adbc"],
    ["c", 120, "acbd"],
    ["c", 250, "abcd"],
    ["b", 160, "abcd"],
  ])("%s dropped at x=%d gives %s", (dragged, x, want) => {
    expect(dragOrder(ids, places, dragged, x).join("")).toBe(want);
  });

  it("changes nothing for an unknown tab, and puts a tab without a place left of the pointer", () => {
    expect(dragOrder(ids, places, "z", 0)).toEqual(ids);
    expect(dragOrder(["a", "n", "b"], places, "b", 60).join("")).toBe("anb");
  });
});
