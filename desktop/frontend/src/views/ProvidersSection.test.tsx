import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ProviderPresetView, ProviderView } from "../api/providers";
import { readProviderSettings } from "../api/providers";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { CatalogueRefresher } from "./catalogueRefresh";
import { blankView } from "./providerForm";
import { ProvidersSection } from "./ProvidersSection";

let root: HTMLElement;
let fake: FakeTransport;
let confirmAnswer: boolean;

const provider = (extra: Partial<ProviderView>): ProviderView => ({
  ...blankView(),
  name: "local",
  added: true,
  kind: "openai",
  baseUrl: "http://127.0.0.1:9/v1",
  models: ["m1", "m2"],
  default: "m2",
  apiKeyEnv: "LOCAL_KEY",
  keySet: true,
  requiresKey: true,
  configured: true,
  modelOverrides: [{ model: "m1", reasoningProtocol: "openai", thinking: "", supportedEfforts: [], defaultEffort: "", vision: null }],
  modelCatalogFingerprint: "fp-local",
  ...extra,
});

const preset = (id: string, status: string): ProviderPresetView => ({
  id,
  label: `Preset ${id}`,
  description: "",
  keyEnv: `${id.toUpperCase()}_KEY`,
  providerNames: [id],
  models: [`${id}-chat`],
  added: status.startsWith("installed") || status === "name_conflict",
  status,
  statusProviderNames: status === "available" ? [] : [id],
  keySet: false,
  requiresKey: true,
  configured: false,
});

let settings: Record<string, unknown>;

beforeEach(() => {
  setLocale("en");
  confirmAnswer = true;
  settings = {
    defaultModel: "local/m2",
    providers: [provider({}), provider({ name: "spare", added: false, keySet: false, configured: false, apiKeyEnv: "" })],
    officialProviders: [provider({ name: "orcalume", builtIn: true, added: false, keySet: false, configured: false })],
    providerPresets: ["available", "installed", "installed_modified", "name_conflict", "similar_existing"].map((s, i) =>
      preset(`p${String(i)}`, s),
    ),
  };
  fake = new FakeTransport()
    .answer("Settings", () => settings)
    .answer("ConfirmAction", () => confirmAnswer)
    .answer("FetchAllProviderModels", () => ({}));
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mount() {
  await mountWithBridge(<ProvidersSection reloadMs={0} refresher={new CatalogueRefresher()} />, root, fake, 2);
}

async function type(el: HTMLElement, value: string) {
  await act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("providers section", () => {
  it("shows each provider's state, the official provider and the presets' statuses", async () => {
    await mount();
    const badges = (el: Element) => [...el.querySelectorAll("[data-badge]")].map((b) => b.getAttribute("data-badge"));
    expect(badges($('[data-provider="local"]'))).toEqual(["added", "ready", "key-set"]);
    expect(badges($('[data-provider="spare"]'))).toEqual(["not-added", "needs-key"]);
    expect($('[data-provider="local"] [data-models]').textContent).toBe("Models: m1, m2");
    expect(badges($('[data-official="orcalume"]'))).toEqual(["not-added", "needs-key"]);
    const presets = [...root.querySelectorAll<HTMLElement>("[data-preset]")].map((el) => [
      el.dataset.preset,
      el.querySelector("[data-badge^=status-]")?.textContent,
      el.querySelector('[data-action="add"]') !== null,
      el.querySelector('[data-action="reset"]') !== null,
    ]);
    expect(presets).toEqual([
      ["p0", "available", true, false],
      ["p1", "added", false, false],
      ["p2", "added, modified", false, true],
      ["p3", "name taken", false, true],
      ["p4", "like one of yours", true, false],
    ]);
  });

  it("adds a preset and the official provider with a typed key and shows the warning", async () => {
    fake
      .answer("AddProviderPresetAccess", () => "rebuild deferred: the session is open elsewhere")
      .answer("AddOfficialProviderAccess", () => "");
    await mount();
    const card = $('[data-preset="p0"]');
    const key = queryIn(card, '[data-field="key"]');
    expect(key.getAttribute("type")).toBe("password");
    await type(key, "sk-typed");
    await click(queryIn(card, '[data-action="add"]'));
    expect(argsOf("AddProviderPresetAccess")).toEqual([["p0", "sk-typed"]]);
    expect($("[data-providers-note]").textContent).toBe("rebuild deferred: the session is open elsewhere");
    expect((queryIn($('[data-preset="p0"]'), '[data-field="key"]') as HTMLInputElement).value).toBe("");
    // No key typed: added without one; an empty warning clears the line.
    await click(queryIn($('[data-official="orcalume"]'), '[data-action="add"]'));
    expect(argsOf("AddOfficialProviderAccess")).toEqual([["orcalume", ""]]);
    expect(root.querySelector("[data-providers-note]")).toBeNull();
  });

  it("resets a preset and clears a key only once confirmed", async () => {
    fake.answer("ResetProviderPresetAccess", () => null).answer("ClearProviderKey", () => null);
    await mount();
    await click(queryIn($('[data-provider="local"]'), '[data-action="key"]'));
    const cases: [string, string, string, unknown[]][] = [
      ['[data-preset="p3"]', "reset", "ResetProviderPresetAccess", ["p3"]],
      ['[data-key-form="local"]', "clear-key", "ClearProviderKey", ["LOCAL_KEY"]],
    ];
    for (const [where, action, op, args] of cases) {
      const go = () => click(queryIn($(where), `[data-action="${action}"]`));
      confirmAnswer = false;
      await go();
      expect(argsOf(op)).toEqual([]);
      confirmAnswer = true;
      await go();
      expect(argsOf(op)).toEqual([args]);
      fake.calls = [];
    }
  });

  it("asks the destructive dialog in the page's words", async () => {
    await mount();
    await click(queryIn($('[data-preset="p2"]'), '[data-action="reset"]'));
    expect(argsOf("ConfirmAction")).toEqual([
      [
        {
          title: "Reset to the preset?",
          message: "Your changes to p2 are replaced by the preset “Preset p2”.",
          detail: "Stored keys stay.",
          confirmLabel: "Reset",
          cancelLabel: "Cancel",
          destructive: true,
        },
      ],
    ]);
  });

  it("stores a typed key, never showing a stored one, and shows a refusal", async () => {
    fake.answer("SetProviderKey", () => "");
    await mount();
    await click(queryIn($('[data-provider="local"]'), '[data-action="key"]'));
    const form = $('[data-key-form="local"]');
    const key = queryIn(form, '[data-field="key"]') as HTMLInputElement;
    expect([key.type, key.value]).toEqual(["password", ""]);
    expect(queryIn(form, "[data-key-state]").dataset.keyState).toBe("set");
    await type(key, "sk-new");
    await click(queryIn(form, '[data-action="save-key"]'));
    expect(argsOf("SetProviderKey")).toEqual([["LOCAL_KEY", "sk-new"]]);
    expect(key.value).toBe("");
    fake.answer("SetProviderKey", () => {
      throw new Error('credential value for LOCAL_KEY contains a newline');
    });
    await type(key, "bad");
    await click(queryIn(form, '[data-action="save-key"]'));
    expect($("[data-providers-error]").textContent).toBe("credential value for LOCAL_KEY contains a newline");
    // A provider without a key variable says so instead.
    await click(queryIn($('[data-provider="spare"]'), '[data-action="key"]'));
    expect($('[data-key-form="spare"]').querySelector("input")).toBeNull();
  });

  it.each<[string, string, string, string]>([
    ["the key form's save", "SetProviderKey", '[data-key-form="local"]', "save-key"],
    ["the official provider's add", "AddOfficialProviderAccess", '[data-official="orcalume"]', "add"],
    ["a preset's add", "AddProviderPresetAccess", '[data-preset="p0"]', "add"],
  ])("drops the key typed for %s once refused, showing the refusal, and only that card's", async (_, op, where, action) => {
    fake.answer(op, () => {
      throw new Error(`${op} refused`);
    });
    await mount();
    await click(queryIn($('[data-provider="local"]'), '[data-action="key"]'));
    const field = (sel: string) => queryIn($(sel), '[data-field="key"]') as HTMLInputElement;
    await type(field('[data-preset="p4"]'), "sk-other");
    await type(field(where), "sk-refused");
    await click(queryIn($(where), `[data-action="${action}"]`));
    expect(argsOf(op).map((a) => a[1])).toEqual(["sk-refused"]);
    expect($("[data-providers-error]").textContent).toBe(`${op} refused`);
    expect([field(where).value, field('[data-preset="p4"]').value]).toEqual(["", "sk-other"]);
  });

  it.each<[string, string]>([
    ["its own toggle", '[data-provider="local"]'],
    ["opening another provider's key form", '[data-provider="spare"]'],
  ])("drops a key typed in a key form closed by %s", async (_, closer) => {
    await mount();
    const toggle = (row: string) => click(queryIn($(row), '[data-action="key"]'));
    await toggle('[data-provider="local"]');
    await type(queryIn($('[data-key-form="local"]'), '[data-field="key"]'), "sk-abandoned");
    await toggle(closer);
    expect(root.querySelector('[data-key-form="local"]')).toBeNull();
    await toggle('[data-provider="local"]');
    const form = $('[data-key-form="local"]');
    expect((queryIn(form, '[data-field="key"]') as HTMLInputElement).value).toBe("");
    expect((queryIn(form, '[data-action="save-key"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it("opens an empty key form for a provider named like an object property", async () => {
    settings.providers = [provider({ name: "constructor" })];
    await mount();
    await click(queryIn($('[data-provider="constructor"]'), '[data-action="key"]'));
    expect((queryIn($('[data-key-form="constructor"]'), '[data-field="key"]') as HTMLInputElement).value).toBe("");
  });

  it("saves an edited provider with the fields it does not edit, with the key when one is typed", async () => {
    fake.answer("SaveProvider", () => null).answer("SaveProviderWithKey", () => "");
    settings.providerKinds = ["openai", "responses"];
    await mount();
    await click(queryIn($('[data-provider="local"]'), '[data-action="edit"]'));
    const form = () => $('[data-provider-form="local"]');
    const field = (f: string) => queryIn(form(), `[data-field="${f}"]`);
    // The kinds the shell names.
    expect([...field("kind").querySelectorAll("option")].map((o) => o.value)).toEqual(["openai", "responses"]);
    expect((field("name") as HTMLInputElement).readOnly).toBe(true);
    await type(field("baseUrl"), " http://127.0.0.1:10/v1 ");
    await type(field("models"), "m1\nm3\n\nm1");
    await type(field("headers"), "X-Team: blue");
    await type(field("extraBody"), '{"seed": 1}');
    await type(field("contextWindow"), "64000");
    await click(queryIn(form(), '[data-action="save"]'));
    const [[saved]] = argsOf("SaveProvider") as [[ProviderView]];
    expect(saved).toMatchObject({
      name: "local",
      baseUrl: "http://127.0.0.1:10/v1",
      models: ["m1", "m3"],
      default: "m2",
      headers: { "X-Team": "blue" },
      extraBody: { seed: 1 },
      contextWindow: 64000,
      modelCatalogFingerprint: "fp-local",
    });
    expect(saved.modelOverrides).toHaveLength(1);
    expect(root.querySelector("[data-provider-form]")).toBeNull();

    await click(queryIn($('[data-provider="local"]'), '[data-action="edit"]'));
    await type(field("key"), "sk-edit");
    await click(queryIn(form(), '[data-action="save"]'));
    expect(argsOf("SaveProviderWithKey").map((a) => [(a[0] as ProviderView).name, a[1]])).toEqual([["local", "sk-edit"]]);
  });

  it("keeps a form it cannot read open, saying which field is wrong", async () => {
    await mount();
    await click(queryIn($('[data-provider="local"]'), '[data-action="edit"]'));
    const form = $('[data-provider-form="local"]');
    const cases: [string, string, string][] = [
      ["headers", "no colon here", "A header line needs the form “Name: value”: no colon here"],
      ["extraBody", "[1]", "The extra request body is not a JSON object."],
      ["contextWindow", "12k", "The context window is a whole number of tokens: 12k"],
    ];
    for (const [f, value, message] of cases) {
      await type(queryIn(form, `[data-field="${f}"]`), value);
      await click(queryIn(form, '[data-action="save"]'));
      expect(queryIn(form, "[data-form-error]").textContent).toBe(message);
      await type(queryIn(form, `[data-field="${f}"]`), "");
    }
    expect(argsOf("SaveProvider")).toEqual([]);
  });

  it("adds a provider: stores its key, fetches its models, saves the ones picked", async () => {
    fake
      .answer("SaveProviderKey", () => "")
      .answer("FetchProviderModels", () => ["chat-a", "chat-b"])
      .answer("SaveProvider", () => null);
    await mount();
    await click($('[data-action="add-provider"]'));
    const form = $('[data-provider-form=""]');
    const field = (f: string) => queryIn(form, `[data-field="${f}"]`);
    await type(field("name"), "mine");
    await type(field("baseUrl"), "http://127.0.0.1:11/v1");
    await type(field("apiKeyEnv"), "MINE_KEY");
    await type(field("key"), "sk-mine");
    await click(queryIn(form, '[data-action="fetch-models"]'));
    await act(settle);
    expect(fake.ops().filter((op) => op === "SaveProviderKey" || op === "FetchProviderModels")).toEqual([
      "SaveProviderKey",
      "FetchProviderModels",
    ]);
    expect(argsOf("SaveProviderKey")).toEqual([["MINE_KEY", "sk-mine"]]);
    expect((argsOf("FetchProviderModels")[0]?.[0] as ProviderView).baseUrl).toBe("http://127.0.0.1:11/v1");
    expect((field("key") as HTMLInputElement).value).toBe("");
    const offered = [...form.querySelectorAll<HTMLInputElement>("[data-model]")];
    expect(offered.map((el) => [el.dataset.model, el.checked])).toEqual([
      ["chat-a", false],
      ["chat-b", false],
    ]);
    await click(queryIn(form, '[data-model="chat-b"]'));
    await click(queryIn(form, '[data-action="save-models"]'));
    expect(argsOf("SaveProvider").map((a) => [(a[0] as ProviderView).name, (a[0] as ProviderView).models])).toEqual([
      ["mine", ["chat-b"]],
    ]);
  });

  it("shows a failed fetch in the form", async () => {
    fake.answer("FetchProviderModels", () => {
      throw new Error('fetch models: provider "local" has no API key (set LOCAL_KEY in .env)');
    });
    await mount();
    await click(queryIn($('[data-provider="local"]'), '[data-action="edit"]'));
    await click(queryIn($('[data-provider-form="local"]'), '[data-action="fetch-models"]'));
    expect($("[data-fetch-error]").textContent).toBe('fetch models: provider "local" has no API key (set LOCAL_KEY in .env)');
    expect(argsOf("SaveProviderKey")).toEqual([]);
  });

  it("refreshes the added providers' catalogues on reading and reads again after a save", async () => {
    fake
      .answer("FetchAllProviderModels", () => ({ local: ["m1", "m2", "m9"] }))
      .answer("SaveProviderModelCatalogs", () => ["local"]);
    await mount();
    await act(settle);
    expect(argsOf("SaveProviderModelCatalogs")).toEqual([
      [[{ name: "local", expectedFingerprint: "fp-local", models: ["m1", "m2", "m9"], default: "m2", visionModels: [] }]],
    ]);
    expect(argsOf("Settings").length).toBeGreaterThanOrEqual(2);
  });
});

describe("the settings reader", () => {
  it("reads lists as lists and keeps only the optional keys that carry a value", () => {
    const s = readProviderSettings({
      providers: [{ name: "a", models: null, headers: { X: "1", bad: 2 }, keySource: "", modelOverrides: [{ model: "m", vision: true, contextWindow: 0 }] }, { name: "" }],
      providerPresets: [{ id: "x" }, { label: "no id" }],
    });
    expect(s.providers).toHaveLength(1);
    expect(s.providers[0]).toMatchObject({ name: "a", models: [], headers: { X: "1" }, extraBody: {} });
    expect(s.providers[0]).not.toHaveProperty("keySource");
    expect(s.providers[0]?.modelOverrides).toEqual([
      { model: "m", reasoningProtocol: "", thinking: "", supportedEfforts: [], defaultEffort: "", vision: true },
    ]);
    expect(s.providerPresets.map((p) => [p.id, p.label, p.status])).toEqual([["x", "x", "available"]]);
    expect(s.officialProviders).toEqual([]);
  });
});
