import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { readStartupSettings } from "../api/settingsView";
import { catalogues, setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { App } from "./App";
import { connectFailure } from "./providerForm";
import { applyStartupSettings } from "./startupSettings";

let root: HTMLElement;
let fake: FakeTransport;

beforeEach(() => {
  setLocale("en");
  fake = new FakeTransport().answer("NeedsOnboarding", () => true).answer("Settings", () => ({}));
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
  // What a test applied of the start-up settings (warnings, language, layout) goes.
  applyStartupSettings(readStartupSettings({ desktopLanguage: "en" }));
  delete document.documentElement.dataset.displayMode;
  delete document.documentElement.dataset.layoutStyle;
  delete document.documentElement.dataset.conversationWidth;
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mount() {
  await act(() => {
    render(<App />, root);
  });
  await act(settle);
}

async function connectWith(key: string) {
  await act(() => {
    const input = $('[data-onboarding] [data-field="key"]') as HTMLInputElement;
    input.value = key;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await click($('[data-onboarding] [data-action="connect"]'));
}

describe("connect failures", () => {
  it.each<[string, string]>([
    ["validate: balance: status 401: {\"error\":\"bad key\"}", "wrongKey"],
    ["validate: balance: status 403: forbidden", "wrongKey"],
    ["validate: invalid api key", "wrongKey"],
    ["validate: dial tcp 127.0.0.1:1: connect: connection refused", "unreachable"],
    ["validate: network is unreachable", "unreachable"],
    ["validate: request timeout after 8s", "unreachable"],
    // A status that is not a key's refusal, and words only inside others, are neither.
    ["validate: balance: status 500: oops", "other"],
    ["validate: balance: status 4010", "other"],
    ["save: credentials store unavailable", "other"],
  ])("%s is %s", (text, want) => {
    expect(connectFailure(text)).toBe(want);
  });
});

describe("first-run screen", () => {
  it("shows while the shell says so, and says what a refusal means", async () => {
    await mount();
    expect(root.querySelector("[data-onboarding]")).not.toBeNull();
    const cases: [string, string][] = [
      ["validate: balance: status 401: unauthorized", "OrcaLume did not accept this key. Check it and try again."],
      ["validate: Get \"https://api/user/balance\": dial tcp: connection refused", "OrcaLume could not be reached. Check the network and try again."],
      ["save: lock credential edits: busy", "save: lock credential edits: busy"],
    ];
    for (const [text, shown] of cases) {
      fake.answer("ConnectKey", () => {
        throw new Error(text);
      });
      await connectWith(" sk-x ");
      expect($("[data-onboarding-error]").textContent).toBe(shown);
    }
    expect(argsOf("ConnectKey")).toEqual([["sk-x"], ["sk-x"], ["sk-x"]]);
    // A blank key is not sent.
    await connectWith("  ");
    expect($("[data-onboarding-error]").textContent).toBe("Paste a key first.");
    expect(argsOf("ConnectKey")).toHaveLength(3);
  });

  it("goes once connected, showing the shell's warning", async () => {
    fake.answer("ConnectKey", () => "rebuild deferred: the session is open elsewhere");
    await mount();
    await connectWith("sk-good");
    expect(root.querySelector("[data-onboarding]")).toBeNull();
    expect($('[data-note="onboarding"]').textContent).toContain("rebuild deferred: the session is open elsewhere");
  });

  it("is not shown when the shell needs none or cannot tell, and leads to the settings", async () => {
    for (const answer of [() => false, () => { throw new Error("not bound"); }]) {
      fake.answer("NeedsOnboarding", answer);
      await mount();
      expect(root.querySelector("[data-onboarding]")).toBeNull();
      render(null, root);
    }
    fake.answer("NeedsOnboarding", () => true);
    await mount();
    await click($('[data-onboarding] [data-action="other-provider"]'));
    expect(root.querySelector("[data-onboarding]")).toBeNull();
    expect(root.querySelector("[data-settings] [data-providers]")).not.toBeNull();
    // Closed with still no usable provider: the screen is back.
    await click($('[data-action="close-settings"]'));
    expect(root.querySelector("[data-settings]")).toBeNull();
    expect(root.querySelector("[data-onboarding]")).not.toBeNull();
    // The sidebar's entry opens them again; closed once a provider is usable, the screen stays away.
    await click($('[data-sidebar] [data-action="open-settings"]'));
    expect(root.querySelector("[data-settings] [data-providers]")).not.toBeNull();
    fake.answer("NeedsOnboarding", () => false);
    await click($('[data-action="close-settings"]'));
    expect(root.querySelector("[data-onboarding]")).toBeNull();
  });
});

describe("settings page", () => {
  it("applies the files on disk and shows a refusal", async () => {
    fake.answer("NeedsOnboarding", () => false);
    await mount();
    await click($('[data-sidebar] [data-action="open-settings"]'));
    fake.answer("ReloadSettings", () => null);
    await click($('[data-action="reload-settings"]'));
    await act(settle);
    expect(argsOf("ReloadSettings")).toEqual([[]]);
    expect(root.querySelector("[data-settings-error]")).toBeNull();
    fake.answer("ReloadSettings", () => {
      throw new Error("no active tab");
    });
    const reads = argsOf("Settings").length;
    await click($('[data-action="reload-settings"]'));
    await act(settle);
    expect($("[data-settings-error]").textContent).toBe("no active tab");
    // Refused or not, the forms show the file again.
    expect(argsOf("Settings").length).toBeGreaterThan(reads);
  });

  it("shows a hand edit in the forms and applies the start-up settings read again", async () => {
    // The file as a hand edit leaves it: the forms were filled before.
    let noProxy = "localhost";
    fake
      .answer("NeedsOnboarding", () => false)
      .answer("Settings", () => ({ network: { proxyMode: "custom", noProxy } }))
      .answer("ReloadSettings", () => null)
      .answer("ReloadUserConfig", () => ({
        desktopLanguage: "zh",
        displayMode: "compact",
        configWarnings: ["last good copy used", "<b>not markup</b>"],
      }));
    await mount();
    await click($('[data-sidebar] [data-action="open-settings"]'));
    await act(settle);
    const field = () => ($('[data-setting="network-noProxy"]') as HTMLInputElement).value;
    expect(field()).toBe("localhost");
    expect(root.querySelector("[data-config-warnings]")).toBeNull();

    noProxy = "localhost,.corp";
    await click($('[data-action="reload-settings"]'));
    await act(settle);
    expect(argsOf("ReloadUserConfig")).toEqual([[]]);
    expect(field()).toBe("localhost,.corp");
    expect(document.documentElement.dataset.displayMode).toBe("compact");
    // The whole page, not only what re-rendered anyway, speaks the new language.
    expect($("#settings-title").textContent).toBe(catalogues["zh-Hans"]["settings.title"]);
    expect($('[data-action="open-settings"]').textContent).toContain(catalogues["zh-Hans"]["settings.open"]);
    const banner = $("[data-config-warnings]");
    expect(banner.getAttribute("role")).toBe("alert");
    expect([...banner.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "last good copy used",
      "<b>not markup</b>",
    ]);
    expect(banner.querySelector("b")).toBeNull();

    await click(queryIn(banner, '[data-action="dismiss-config-warnings"]'));
    expect(root.querySelector("[data-config-warnings]")).toBeNull();
    // Read again, the warnings show again.
    await click($('[data-action="reload-settings"]'));
    await act(settle);
    expect(root.querySelector("[data-config-warnings]")).not.toBeNull();
  });
});
