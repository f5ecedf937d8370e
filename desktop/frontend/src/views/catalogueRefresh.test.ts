import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProviderView } from "../api/providers";
import { setTransport } from "../bridge";
import { FakeTransport } from "../testing";
import {
  catalogueUpdate,
  CatalogueRefresher,
  connectionAllowsRefresh,
  refreshIntervalMs,
} from "./catalogueRefresh";
import { blankView } from "./providerForm";

const provider = (extra: Partial<ProviderView>): ProviderView => ({
  ...blankView(),
  name: "p",
  added: true,
  models: ["m1"],
  default: "m1",
  modelCatalogFingerprint: "fp-p",
  ...extra,
});

describe("a provider's catalogue update", () => {
  it.each<[string, Partial<ProviderView>, string[], unknown]>([
    ["same models in another order change nothing", { models: ["a", "b"], default: "b" }, ["b", "a"], null],
    [
      "new models come after the shown ones, default kept",
      { models: ["a", "b"], default: "b", visionModels: ["a"] },
      [" c ", "a", "", "c"],
      { models: ["a", "b", "c"], default: "b", visionModels: ["a"] },
    ],
    // A view whose default names no shown model gets the first one, even with nothing new.
    ["a default not among the models becomes the first", { models: ["a"], default: "gone" }, ["a"], { models: ["a"], default: "a", visionModels: [] }],
    ["vision models not among the models are dropped", { models: ["a"], default: "a", visionModels: ["x"] }, ["a"], { models: ["a"], default: "a", visionModels: [] }],
  ])("%s", (_, view, fetched, want) => {
    const update = catalogueUpdate(provider(view), fetched);
    expect(update).toEqual(want === null ? null : { name: "p", expectedFingerprint: "fp-p", ...(want as object) });
  });
});

describe("the connection", () => {
  it.each<[unknown, boolean]>([
    [{}, true],
    [{ connection: { effectiveType: "4g", saveData: false } }, true],
    [{ connection: { effectiveType: "3g" } }, true],
    [{ connection: { saveData: true } }, false],
    [{ connection: { effectiveType: "2g" } }, false],
    [{ connection: { effectiveType: "slow-2g" } }, false],
  ])("%j allows a refresh: %s", (nav, want) => {
    expect(connectionAllowsRefresh(nav)).toBe(want);
  });
});

describe("the refresher", () => {
  let fake: FakeTransport;
  let offered: Record<string, string[]>;

  beforeEach(() => {
    offered = { a: ["a1", "a2"], b: ["b1"] };
    fake = new FakeTransport()
      .answer("FetchAllProviderModels", () => offered)
      .answer("SaveProviderModelCatalogs", (args) => (args[0] as { name: string }[]).map((u) => u.name));
    setTransport(fake);
  });

  afterEach(() => {
    setTransport(null);
  });

  const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);
  const providers = () => [
    provider({ name: "a", models: ["a1"], default: "a1", modelCatalogFingerprint: "fa" }),
    provider({ name: "b", models: ["b1"], default: "b1", modelCatalogFingerprint: "fb" }),
    // Not added, or without models: never asked about.
    provider({ name: "c", added: false, modelCatalogFingerprint: "fc" }),
    provider({ name: "d", models: [], default: "", modelCatalogFingerprint: "fd" }),
  ];

  it("asks about the added providers with models and saves only those that change", async () => {
    const r = new CatalogueRefresher();
    expect(await r.refresh(providers(), {}, 0)).toEqual(["a"]);
    expect(argsOf("FetchAllProviderModels").map((a) => (a[0] as ProviderView[]).map((v) => v.name))).toEqual([["a", "b"]]);
    expect(argsOf("SaveProviderModelCatalogs")).toEqual([
      [[{ name: "a", expectedFingerprint: "fa", models: ["a1", "a2"], default: "a1", visionModels: [] }]],
    ]);
    // Nothing new: nothing saved.
    offered = { a: ["a1"], b: [] };
    expect(await new CatalogueRefresher().refresh(providers(), {}, 0)).toEqual([]);
    expect(argsOf("SaveProviderModelCatalogs")).toHaveLength(1);
  });

  it("runs once per interval for the same set of fingerprints", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      const r = new CatalogueRefresher();
      const fetches = () => argsOf("FetchAllProviderModels").length;
      const now = () => Date.now();
      await r.refresh(providers(), {}, now());
      vi.advanceTimersByTime(refreshIntervalMs - 1);
      // The same set in another order is the same set.
      expect(await r.refresh(providers().reverse(), {}, now())).toBeNull();
      expect(fetches()).toBe(1);
      // Another set goes at once, and becomes the set the interval counts for.
      const changed = providers().map((p) => (p.name === "a" ? { ...p, modelCatalogFingerprint: "fa2" } : p));
      await r.refresh(changed, {}, now());
      expect(fetches()).toBe(2);
      vi.advanceTimersByTime(1);
      await r.refresh(changed, {}, now());
      expect(fetches()).toBe(2);
      vi.advanceTimersByTime(refreshIntervalMs);
      await r.refresh(changed, {}, now());
      expect(fetches()).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });

  // Each step asks for a set at a time (ms) and says whether a fetch should start.
  const sets: Record<string, ProviderView[]> = {
    A: providers(),
    B: providers().map((p) => (p.name === "a" ? { ...p, modelCatalogFingerprint: "fa2" } : p)),
    C: providers().map((p) => (p.name === "b" ? { ...p, modelCatalogFingerprint: "fb2" } : p)),
  };
  it.each<[string, [string, number, boolean][]]>([
    ["a set seen again after another within the interval waits", [["A", 0, true], ["B", 1, true], ["A", 2, false], ["B", 3, false]]],
    ["each set's interval counts from its own start", [["A", 0, true], ["B", 20_000, true], ["A", refreshIntervalMs, true], ["B", refreshIntervalMs + 1, false], ["B", 20_000 + refreshIntervalMs, true]]],
    ["forgetting an old set keeps the recent ones", [["A", 0, true], ["B", 10_000, true], ["C", refreshIntervalMs + 5_000, true], ["B", refreshIntervalMs + 6_000, false], ["A", refreshIntervalMs + 7_000, true]]],
    ["three sets in turn each wait their own interval", [["A", 0, true], ["B", 1, true], ["C", 2, true], ["A", 3, false], ["B", 4, false], ["C", 5, false]]],
  ])("%s", async (_, steps) => {
    const r = new CatalogueRefresher();
    const got: [string, number, boolean][] = [];
    for (const [name, at] of steps) {
      const before = argsOf("FetchAllProviderModels").length;
      await r.refresh(sets[name] ?? [], {}, at);
      got.push([name, at, argsOf("FetchAllProviderModels").length > before]);
    }
    expect(got).toEqual(steps);
  });

  it("does not start while one runs, nor on a saving or 2G connection", async () => {
    const r = new CatalogueRefresher();
    const first = r.refresh(providers(), {}, 0);
    const changed = providers().map((p) => ({ ...p, modelCatalogFingerprint: `${p.modelCatalogFingerprint}2` }));
    expect(await r.refresh(changed, {}, 0)).toBeNull();
    await first;
    for (const nav of [{ connection: { saveData: true } }, { connection: { effectiveType: "2g" } }]) {
      expect(await new CatalogueRefresher().refresh(providers(), nav, 0)).toBeNull();
    }
    expect(argsOf("FetchAllProviderModels")).toHaveLength(1);
  });

  it("lets the next refresh run after a refused save", async () => {
    fake.answer("SaveProviderModelCatalogs", () => {
      throw new Error("provider \"a\" model catalog is empty");
    });
    const r = new CatalogueRefresher();
    await expect(r.refresh(providers(), {}, 0)).rejects.toThrow("model catalog is empty");
    fake.answer("SaveProviderModelCatalogs", () => ["a"]);
    expect(await r.refresh(providers(), {}, refreshIntervalMs)).toEqual(["a"]);
  });
});
