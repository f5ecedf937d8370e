// The network proxy of model requests: the mode (the system's settings, the environment's, none,
// or a proxy of its own given as a URL or as type, server and port with an optional user name and
// password; the password shows masked, and so does a stored URL that carries one). Saved with the
// button; a proxy that cannot be built is refused with its message and nothing is saved.
import { SetNetwork } from "../../api/settings";
import { Choice, Field, labelled, SaveButton, SettingsSection, useDraft, useSettingsChange, wholeNumber } from "./shared";

const proxyTypes = ["http", "https", "socks5", "socks5h"] as const;

// Whether a proxy URL carries a password ("scheme://user:password@host").
export function proxyURLHasPassword(url: string): boolean {
  return /:\/\/[^/?#@]*:[^/?#]+@/.test(url);
}

export function NetworkSection() {
  const { view, busy, error, change } = useSettingsChange();
  const n = view?.network;
  const [draft, setDraft, clean] = useDraft({
    proxyMode: n?.proxyMode ?? "auto",
    proxyUrl: n?.proxyUrl ?? "",
    noProxy: n?.noProxy ?? "",
    type: n?.proxy.type ?? "socks5",
    server: n?.proxy.server ?? "",
    port: String(n?.proxy.port ?? 0),
    username: n?.proxy.username ?? "",
    password: n?.proxy.password ?? "",
  });
  if (view === null) return null;
  const text = (key: "proxyUrl" | "noProxy" | "server" | "port" | "username" | "password", type = "text") => (
    <input
      type={type}
      data-setting={`network-${key}`}
      autoComplete="off"
      value={draft[key]}
      onInput={(e) => {
        setDraft({ ...draft, [key]: e.currentTarget.value });
      }}
    />
  );
  const custom = draft.proxyMode === "custom";
  return (
    <SettingsSection name="network" title="settings.network.title" error={error}>
      <Field label="settings.network.mode">
        <Choice
          name="network-mode"
          value={draft.proxyMode}
          options={labelled([
            ["auto", "settings.network.auto"],
            ["env", "settings.network.env"],
            ["off", "settings.network.off"],
            ["custom", "settings.network.custom"],
          ])}
          disabled={busy}
          onPick={(v) => {
            setDraft({ ...draft, proxyMode: v });
          }}
        />
      </Field>
      {custom && (
        <>
          <Field label="settings.network.url">
            {text("proxyUrl", proxyURLHasPassword(n?.proxyUrl ?? "") ? "password" : "text")}
          </Field>
          <Field label="settings.network.type">
            <Choice
              name="network-type"
              value={draft.type}
              options={proxyTypes.map((p) => [p, p] as const)}
              disabled={busy}
              onPick={(v) => {
                setDraft({ ...draft, type: v });
              }}
            />
          </Field>
          <Field label="settings.network.server">{text("server")}</Field>
          <Field label="settings.network.port">{text("port", "number")}</Field>
          <Field label="settings.network.username">{text("username")}</Field>
          <Field label="settings.network.password">{text("password", "password")}</Field>
        </>
      )}
      <Field label="settings.network.noProxy">{text("noProxy")}</Field>
      <SaveButton
        name="network"
        disabled={busy}
        onSave={() => {
          change(() => SetNetwork({ ...draft, port: wholeNumber(draft.port) }), clean);
        }}
      />
    </SettingsSection>
  );
}
