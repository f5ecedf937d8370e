// The first-run screen, shown while no provider can be used: it asks for the default vendor's
// key and connects it (the shell checks the key with the vendor, stores it and adds the vendor's
// provider). A refusal says whether the key was wrong or the vendor could not be reached, else
// shows the shell's text. The user may set up later or pick another provider in the settings.
import { useState } from "preact/hooks";
import { ConnectKey } from "../api/providers";
import { t } from "../i18n";
import { connectFailure } from "./providerForm";
import { useAction } from "./useAction";

interface Props {
  // Connected; the warning the shell returned ("" for none).
  onConnected: (warning: string) => void;
  onLater: () => void;
  onOtherProvider: () => void;
}

// What the screen says of a refusal's text.
export function connectMessage(text: string): string {
  const failure = connectFailure(text);
  if (failure === "wrongKey") return t("onboarding.wrongKey");
  if (failure === "unreachable") return t("onboarding.unreachable");
  return text;
}

export function Onboarding({ onConnected, onLater, onOtherProvider }: Props) {
  const [key, setKey] = useState("");
  const [blank, setBlank] = useState(false);
  const { busy, error, run } = useAction();
  const connect = () => {
    const typed = key.trim();
    setBlank(typed === "");
    if (typed === "") return;
    run(() => ConnectKey(typed), onConnected);
  };
  const shown = blank ? t("onboarding.keyRequired") : error === "" ? "" : connectMessage(error);
  return (
    <section class="onboarding" data-onboarding="" aria-labelledby="onboarding-title">
      <h1 id="onboarding-title">{t("onboarding.title")}</h1>
      <p>{t("onboarding.intro")}</p>
      <form
        class="onboarding-form"
        onSubmit={(e) => {
          e.preventDefault();
          connect();
        }}
      >
        <input
          type="password"
          autocomplete="off"
          aria-label={t("onboarding.key")}
          placeholder={t("onboarding.key")}
          data-field="key"
          value={key}
          onInput={(e) => {
            setKey(e.currentTarget.value);
          }}
        />
        <button type="submit" data-action="connect" disabled={busy}>
          {t(busy ? "onboarding.checking" : "onboarding.connect")}
        </button>
      </form>
      {shown !== "" && (
        <p class="sidebar-error" role="alert" data-onboarding-error="">
          {shown}
        </p>
      )}
      <div class="mcp-form-buttons">
        <button type="button" class="session-action" data-action="other-provider" onClick={onOtherProvider}>
          {t("onboarding.otherProviders")}
        </button>
        <button type="button" class="session-action" data-action="later" onClick={onLater}>
          {t("onboarding.later")}
        </button>
      </div>
    </section>
  );
}
