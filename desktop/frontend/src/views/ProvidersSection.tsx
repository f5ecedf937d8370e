// The providers section of the settings: the configured providers with whether each is added,
// usable and has a key, its models, its edit form and its key form (a password field; a stored
// key is never shown, only that one is set; clearing it asks first); a new provider's form; the
// official vendor's provider and the preset gallery with each preset's status, added with an
// optional key, and reset (once confirmed) when a same-name provider was changed or is in the
// way. A warning an operation returns (a deferred rebuild, ...) shows until the next change; a
// refusal shows its text. The section is read again after each change and whenever a runtime
// becomes ready or is rebuilt, and each reading may refresh the added providers' catalogues.
import { useEffect, useState } from "preact/hooks";
import { ConfirmAction } from "../api/native";
import {
  AddOfficialProviderAccess,
  AddProviderPresetAccess,
  ClearProviderKey,
  ResetProviderPresetAccess,
  SaveProvider,
  SaveProviderWithKey,
  SetProviderKey,
  Settings,
  type ProviderPresetView,
  type ProviderSettings,
  type ProviderView,
} from "../api/providers";
import { t, type MessageKey } from "../i18n";
import { pageRefresher, type CatalogueRefresher } from "./catalogueRefresh";
import { Badge } from "./Menu";
import { blankView } from "./providerForm";
import { ProviderEditor } from "./ProviderEditor";
import { ProviderRemoveAction } from "./ProviderRemoval";
import { useAction } from "./useAction";
import { useListed } from "./useListed";

const providerEvents = ["agent:ready", "runtime:rebuilt"] as const;

// The provider kinds the form offers when the settings view names none.
const fallbackKinds = ["anthropic", "openai", "responses"] as const;

const readPage = async () => [await Settings()];

const emptySettings: ProviderSettings = {
  defaultModel: "",
  providers: [],
  officialProviders: [],
  providerPresets: [],
  desktopCurrency: "",
  providerKinds: [],
};

const statusKeys: Record<string, MessageKey> = {
  available: "providers.status.available",
  installed: "providers.status.installed",
  installed_modified: "providers.status.installedModified",
  name_conflict: "providers.status.nameConflict",
  similar_existing: "providers.status.similarExisting",
};

const statusText = (status: string) => {
  const key = statusKeys[status];
  return key === undefined ? status : t(key);
};

// Presets that can be added as they are, and those whose same-name providers a reset replaces.
const addable = (p: ProviderPresetView) => p.status === "available" || p.status === "similar_existing";
const resettable = (p: ProviderPresetView) => p.status === "installed_modified" || p.status === "name_conflict";

function KeyState({ v }: { v: { keySet: boolean; requiresKey: boolean; configured: boolean } }) {
  return (
    <>
      <Badge
        kind={v.configured ? "ready" : "needs-key"}
        text={t(v.configured ? "providers.badge.ready" : "providers.badge.needsKey")}
      />
      {v.keySet && <Badge kind="key-set" text={t("providers.badge.keySet")} />}
    </>
  );
}

function Models({ models }: { models: readonly string[] }) {
  return (
    <span class="trash-folder" data-models="">
      {models.length === 0 ? t("providers.noModels") : t("providers.models", { models: models.join(", ") })}
    </span>
  );
}

// A password field for a key; its value leaves only to the shell.
function KeyInput(props: { label: string; value: string; onInput: (value: string) => void; placeholder?: string }) {
  return (
    <input
      type="password"
      autocomplete="off"
      aria-label={props.label}
      placeholder={props.placeholder ?? props.label}
      data-field="key"
      value={props.value}
      onInput={(e) => {
        props.onInput(e.currentTarget.value);
      }}
    />
  );
}

interface Props {
  reloadMs: number;
  // The page's refresher unless told otherwise.
  refresher?: CatalogueRefresher;
}

export function ProvidersSection({ reloadMs, refresher = pageRefresher }: Props) {
  const { busy, error, run } = useAction();
  const [note, setNote] = useState("");
  // The provider whose form is open ("" for a new one), or whose key form is.
  const [editing, setEditing] = useState<string | null>(null);
  const [keying, setKeying] = useState<string | null>(null);
  // Typed keys by the card they were typed in; dropped once handed to an operation or when their
  // form closes.
  const [keys, setKeys] = useState<Record<string, string>>({});
  const { items, reload } = useListed(readPage, "providers: not read", reloadMs, providerEvents);
  const page = items === null ? null : (items[0] ?? emptySettings);

  // Every reading may refresh the catalogues; a saved refresh is read again.
  useEffect(() => {
    if (page === null) return;
    refresher.refresh(page.providers, navigator, Date.now()).then(
      (saved) => {
        if (saved !== null && saved.length > 0) reload();
      },
      (err: unknown) => {
        console.warn("providers: catalogues not refreshed", err);
      },
    );
  }, [page, reload, refresher]);

  // Runs op; its warning (a text, "" for none) shows, then onDone runs; refused or done, the
  // section is read again.
  const change = (op: () => Promise<unknown>, onDone: () => void = () => {}) => {
    setNote("");
    run(
      () => op().finally(reload),
      (result) => {
        setNote(typeof result === "string" ? result : "");
        onDone();
      },
    );
  };
  // Own entries only: a card named like an Object property ("constructor") has typed nothing.
  const hasKey = (now: Record<string, string>, card: string) => Object.prototype.hasOwnProperty.call(now, card);
  const keyOf = (card: string) => (hasKey(keys, card) ? (keys[card] ?? "") : "");
  const typeKey = (card: string) => (value: string) => {
    setKeys((now) => ({ ...now, [card]: value }));
  };
  const dropKey = (card: string) => {
    setKeys((now) => {
      if (!hasKey(now, card)) return now;
      return Object.fromEntries(Object.entries(now).filter(([k]) => k !== card));
    });
  };
  // Runs op with the card's typed key, which leaves the page's state as it is handed over: done
  // or refused, it is not shown again.
  const changeWithKey = (card: string, op: (key: string) => Promise<unknown>) => {
    const key = keyOf(card);
    dropKey(card);
    change(() => op(key));
  };
  // Opens card's key form, or closes it when open; a form that closes drops its typed key.
  const toggleKeyForm = (card: string) => {
    if (keying !== null) dropKey(keying);
    setKeying(keying === card ? null : card);
  };

  const save = (view: ProviderView, key: string) => {
    change(
      () => (key === "" ? SaveProvider(view) : SaveProviderWithKey(view, key)),
      () => {
        setEditing(null);
      },
    );
  };
  const clearKey = (v: ProviderView) => {
    change(async () => {
      const sure = await ConfirmAction({
        title: t("providers.clearKeyTitle"),
        message: t("providers.clearKeyMessage", { env: v.apiKeyEnv }),
        detail: t("providers.clearKeyDetail"),
        confirmLabel: t("providers.clearKey"),
        cancelLabel: t("providers.cancel"),
        destructive: true,
      });
      if (sure) await ClearProviderKey(v.apiKeyEnv);
    });
  };
  const resetPreset = (p: ProviderPresetView) => {
    change(async () => {
      const sure = await ConfirmAction({
        title: t("providers.resetTitle"),
        message: t("providers.resetMessage", { names: p.statusProviderNames.join(", "), label: p.label }),
        detail: t("providers.resetDetail"),
        confirmLabel: t("providers.reset"),
        cancelLabel: t("providers.cancel"),
        destructive: true,
      });
      if (sure) await ResetProviderPresetAccess(p.id);
    });
  };

  if (page === null) return null;
  const kinds = page.providerKinds.length > 0 ? page.providerKinds : fallbackKinds;
  return (
    <section class="settings-section providers" data-providers="" aria-labelledby="providers-title">
      <h2 id="providers-title">{t("providers.title")}</h2>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-providers-error="">
          {error}
        </p>
      )}
      {note !== "" && (
        <p class="note note-info" role="status" data-providers-note="">
          {note}
        </p>
      )}

      <h3 class="sidebar-subhead">{t("providers.configured")}</h3>
      {page.providers.length === 0 && <p class="sidebar-empty">{t("providers.empty")}</p>}
      <ul class="session-list provider-list">
        {page.providers.map((v) => (
          <li key={v.name} class="session-row provider-row" data-provider={v.name} data-added={String(v.added)}>
            <span class="session-label" title={v.baseUrl}>
              {v.name}
            </span>
            <span class="session-marks">
              {v.builtIn && <Badge kind="built-in" text={t("providers.badge.builtIn")} />}
              <Badge
                kind={v.added ? "added" : "not-added"}
                text={t(v.added ? "providers.badge.added" : "providers.badge.notAdded")}
              />
              <KeyState v={v} />
            </span>
            <span class="session-actions">
              <button
                type="button"
                class="session-action"
                data-action="edit"
                disabled={busy}
                onClick={() => {
                  setEditing((now) => (now === v.name ? null : v.name));
                }}
              >
                {t("providers.edit")}
              </button>
              <button
                type="button"
                class="session-action"
                data-action="key"
                disabled={busy}
                onClick={() => {
                  toggleKeyForm(v.name);
                }}
              >
                {t("providers.key")}
              </button>
              <ProviderRemoveAction view={v} busy={busy} onDone={reload} />
            </span>
            <Models models={v.models} />
            {v.keySource !== undefined && (
              <span class="trash-folder" data-key-source="" title={v.keySourcePath}>
                {t("providers.keySource", { source: v.keySource })}
              </span>
            )}
            {keying === v.name && (
              <div class="mcp-form" data-key-form={v.name}>
                {v.apiKeyEnv === "" ? (
                  <p class="mcp-form-note">{t("providers.noKeyEnv")}</p>
                ) : (
                  <>
                    <KeyInput
                      label={t("providers.field.key")}
                      placeholder={v.apiKeyEnv}
                      value={keyOf(v.name)}
                      onInput={typeKey(v.name)}
                    />
                    <p class="mcp-form-note" data-key-state={v.keySet ? "set" : "unset"}>
                      {t(v.keySet ? "providers.keyKept" : "providers.keyNone")}
                    </p>
                    <div class="mcp-form-buttons">
                      <button
                        type="button"
                        data-action="save-key"
                        disabled={busy || keyOf(v.name).trim() === ""}
                        onClick={() => {
                          changeWithKey(v.name, (key) => SetProviderKey(v.apiKeyEnv, key));
                        }}
                      >
                        {t("providers.saveKey")}
                      </button>
                      {v.keySet && (
                        <button
                          type="button"
                          class="danger"
                          data-action="clear-key"
                          disabled={busy}
                          onClick={() => {
                            clearKey(v);
                          }}
                        >
                          {t("providers.clearKey")}
                        </button>
                      )}
                    </div>
                  </>
                )}
              </div>
            )}
            {editing === v.name && (
              <ProviderEditor
                base={v}
                isNew={false}
                kinds={kinds}
                busy={busy}
                onSave={save}
                onCancel={() => {
                  setEditing(null);
                }}
              />
            )}
          </li>
        ))}
      </ul>
      {editing === "" ? (
        <ProviderEditor
          base={blankView()}
          isNew
          kinds={kinds}
          busy={busy}
          onSave={save}
          onCancel={() => {
            setEditing(null);
          }}
        />
      ) : (
        <div class="mcp-tools-bar">
          <button
            type="button"
            class="session-action"
            data-action="add-provider"
            disabled={busy}
            onClick={() => {
              setEditing("");
            }}
          >
            {t("providers.add")}
          </button>
        </div>
      )}

      <h3 class="sidebar-subhead">{t("providers.official")}</h3>
      <ul class="session-list provider-list">
        {page.officialProviders.map((v) => (
          <li key={v.name} class="session-row provider-row" data-official={v.name} data-added={String(v.added)}>
            <span class="session-label">{v.name}</span>
            <span class="session-marks">
              <Badge
                kind={v.added ? "added" : "not-added"}
                text={t(v.added ? "providers.badge.added" : "providers.badge.notAdded")}
              />
              <KeyState v={v} />
            </span>
            <Models models={v.models} />
            {!v.added && (
              <div class="mcp-form-buttons provider-add">
                <KeyInput label={t("providers.keyOptional")} value={keyOf(`official:${v.name}`)} onInput={typeKey(`official:${v.name}`)} />
                <button
                  type="button"
                  data-action="add"
                  disabled={busy}
                  onClick={() => {
                    changeWithKey(`official:${v.name}`, (key) => AddOfficialProviderAccess(v.name, key));
                  }}
                >
                  {t("providers.addPreset")}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>

      <h3 class="sidebar-subhead">{t("providers.presets")}</h3>
      <ul class="session-list provider-list preset-list">
        {page.providerPresets.map((p) => (
          <li key={p.id} class="session-row provider-row" data-preset={p.id} data-status={p.status}>
            <span class="session-label" title={p.id}>
              {p.label}
            </span>
            <span class="session-marks">
              <Badge kind={`status-${p.status}`} text={statusText(p.status)} />
              <KeyState v={p} />
            </span>
            {p.description !== "" && <p class="skill-description">{p.description}</p>}
            <Models models={p.models} />
            {p.statusProviderNames.length > 0 && (
              <span class="trash-folder" data-status-names="">
                {t("providers.statusNames", { names: p.statusProviderNames.join(", ") })}
              </span>
            )}
            {addable(p) && (
              <div class="mcp-form-buttons provider-add">
                {p.keyEnv !== "" && (
                  <KeyInput
                    label={t("providers.keyOptional")}
                    placeholder={p.keyEnv}
                    value={keyOf(`preset:${p.id}`)}
                    onInput={typeKey(`preset:${p.id}`)}
                  />
                )}
                <button
                  type="button"
                  data-action="add"
                  disabled={busy}
                  onClick={() => {
                    changeWithKey(`preset:${p.id}`, (key) => AddProviderPresetAccess(p.id, key));
                  }}
                >
                  {t("providers.addPreset")}
                </button>
              </div>
            )}
            {resettable(p) && (
              <span class="session-actions">
                <button
                  type="button"
                  class="session-action"
                  data-action="reset"
                  disabled={busy}
                  onClick={() => {
                    resetPreset(p);
                  }}
                >
                  {t("providers.reset")}
                </button>
              </span>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
