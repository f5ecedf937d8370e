import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ProviderView } from "../api/providers";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn } from "../testing";
import { CatalogueRefresher } from "./catalogueRefresh";
import { blankView } from "./providerForm";
import { ProvidersSection } from "./ProvidersSection";

let root: HTMLElement;
let fake: FakeTransport;
let confirmAnswer: boolean;

const provider = (extra: Partial<ProviderView>): ProviderView => ({
  ...blankView(),
  name: "mine",
  added: true,
  kind: "openai",
  baseUrl: "http://127.0.0.1:9/v1",
  models: ["m1"],
  configured: true,
  ...extra,
});

beforeEach(() => {
  setLocale("en");
  confirmAnswer = true;
  const settings = {
    providers: [
      provider({}),
      provider({ name: "orcalume", builtIn: true }),
      provider({ name: "orcalume-flash", builtIn: true, added: false }),
    ],
  };
  fake = new FakeTransport()
    .answer("Settings", () => settings)
    .answer("ConfirmAction", () => confirmAnswer)
    .answer("FetchAllProviderModels", () => ({}))
    .answer("DeleteProvider", () => null)
    .answer("RemoveProviderAccess", () => null);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);
const settingsReads = () => argsOf("Settings").length;

async function mount() {
  await mountWithBridge(<ProvidersSection reloadMs={0} refresher={new CatalogueRefresher()} />, root, fake, 2);
}

describe("provider removal", () => {
  it("offers deletion for the user's providers and access removal for the added official one", async () => {
    await mount();
    const actions = [...root.querySelectorAll<HTMLElement>("[data-provider]")].map((row) => [
      row.dataset.provider,
      row.querySelector('[data-action="delete-provider"]')?.textContent ?? null,
      row.querySelector('[data-action="remove-access"]')?.textContent ?? null,
    ]);
    expect(actions).toEqual([
      ["mine", "Delete provider", null],
      ["orcalume", null, "Remove access"],
      ["orcalume-flash", null, null],
    ]);
  });

  it.each([
    [
      "mine",
      "delete-provider",
      "DeleteProvider",
      "Delete the provider?",
      "mine is removed from your configuration.",
    ],
    [
      "orcalume",
      "remove-access",
      "RemoveProviderAccess",
      "Remove access to the provider?",
      "orcalume is no longer offered. It can be added again later.",
    ],
  ])("%s: asks first, then %s and reads the section again", async (name, action, op, title, message) => {
    await mount();
    const go = () => click(queryIn($(`[data-provider="${name}"]`), `[data-action="${action}"]`));
    confirmAnswer = false;
    await go();
    expect(argsOf(op)).toEqual([]);
    const [asked] = argsOf("ConfirmAction");
    expect(asked).toEqual([expect.objectContaining({ title, message, destructive: true, cancelLabel: "Cancel" })]);

    confirmAnswer = true;
    const reads = settingsReads();
    await go();
    expect(argsOf(op)).toEqual([[name]]);
    expect(settingsReads()).toBeGreaterThan(reads);
    expect(root.querySelector("[data-provider-remove-error]")).toBeNull();
  });

  it("shows the refusal beside the action and reads the section again", async () => {
    const refusal = 'remove provider: "mine" is used by open tabs and no other configured provider exists';
    fake.answer("DeleteProvider", () => {
      throw new Error(refusal);
    });
    await mount();
    const reads = settingsReads();
    await click(queryIn($('[data-provider="mine"]'), '[data-action="delete-provider"]'));
    expect($('[data-provider-remove-error="mine"]').textContent).toBe(refusal);
    expect(settingsReads()).toBeGreaterThan(reads);
  });
});
