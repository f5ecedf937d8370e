// The edit form of one provider (or of a new one): every field of its view, and a key field that
// never shows a stored key (a password field; only whether a key is set is known). Saving with a
// typed key stores the key with the provider. "Fetch models" asks the vendor for its model list
// (storing a typed key first, so the fetch can use it) and lists the models offered beside the
// form's; the ones picked are saved as the provider's models.
import { useState } from "preact/hooks";
import { FetchProviderModels, SaveProviderKey, type ProviderView } from "../api/providers";
import { t, type MessageKey } from "../i18n";
import { FormError, formFromView, lines, viewFromForm, type ProviderForm } from "./providerForm";
import { useAction } from "./useAction";

interface Props {
  base: ProviderView;
  isNew: boolean;
  kinds: readonly string[];
  busy: boolean;
  // Saves the view (with the key when one was typed); the form closes once it is saved.
  onSave: (view: ProviderView, key: string) => void;
  onCancel: () => void;
}

type TextField = Exclude<keyof ProviderForm, "authHeader">;

const textFields: [TextField, MessageKey, "line" | "area"][] = [
  ["name", "providers.field.name", "line"],
  ["baseUrl", "providers.field.baseUrl", "line"],
  ["chatUrl", "providers.field.chatUrl", "line"],
  ["modelsUrl", "providers.field.modelsUrl", "line"],
  ["apiKeyEnv", "providers.field.apiKeyEnv", "line"],
  ["models", "providers.field.models", "area"],
  ["default", "providers.field.default", "line"],
  ["visionModels", "providers.field.visionModels", "area"],
  ["headers", "providers.field.headers", "area"],
  ["extraBody", "providers.field.extraBody", "area"],
  ["balanceUrl", "providers.field.balanceUrl", "line"],
  ["contextWindow", "providers.field.contextWindow", "line"],
  ["reasoningProtocol", "providers.field.reasoningProtocol", "line"],
  ["supportedEfforts", "providers.field.supportedEfforts", "line"],
  ["defaultEffort", "providers.field.defaultEffort", "line"],
];

const thinkingChoices = ["", "enabled", "adaptive", "disabled"] as const;

function formErrorText(err: FormError): string {
  if (err.field === "headers") return t("providers.bad.headers", { value: err.message });
  if (err.field === "contextWindow") return t("providers.bad.contextWindow", { value: err.message });
  return t("providers.bad.extraBody");
}

export function ProviderEditor({ base, isNew, kinds, busy, onSave, onCancel }: Props) {
  const [form, setForm] = useState(() => formFromView(base));
  const [key, setKey] = useState("");
  const [formError, setFormError] = useState("");
  // The models offered by the vendor and those picked, once fetched.
  const [offered, setOffered] = useState<string[] | null>(null);
  const [picked, setPicked] = useState<string[]>([]);
  const fetching = useAction();
  const set = (change: Partial<ProviderForm>) => {
    setForm((now) => ({ ...now, ...change }));
  };

  // The form's view, or null (the error shown) when a field cannot be read.
  const view = (): ProviderView | null => {
    try {
      const v = viewFromForm(form, base);
      setFormError("");
      return v;
    } catch (err) {
      if (!(err instanceof FormError)) throw err;
      setFormError(formErrorText(err));
      return null;
    }
  };

  const fetchModels = () => {
    const v = view();
    if (!v) return;
    const typed = key.trim();
    fetching.run(
      async () => {
        if (typed !== "" && v.apiKeyEnv !== "") {
          await SaveProviderKey(v.apiKeyEnv, typed);
          setKey("");
        }
        return FetchProviderModels(v);
      },
      (models) => {
        const current = lines(form.models);
        setOffered([...current, ...models.filter((m) => !current.includes(m))]);
        setPicked(current);
      },
    );
  };

  const savePicked = () => {
    const v = view();
    if (!v || offered === null) return;
    onSave({ ...v, models: offered.filter((m) => picked.includes(m)) }, key.trim());
  };

  const kindChoices = kinds.includes(form.kind) || form.kind === "" ? kinds : [...kinds, form.kind];
  const working = busy || fetching.busy;
  return (
    <form
      class="mcp-form provider-form"
      data-provider-form={isNew ? "" : base.name}
      onSubmit={(e) => {
        e.preventDefault();
        const v = view();
        if (v) onSave(v, key.trim());
      }}
    >
      <label>
        {t("providers.field.kind")}
        <select
          data-field="kind"
          value={form.kind}
          onChange={(e) => {
            set({ kind: e.currentTarget.value });
          }}
        >
          {kindChoices.map((k) => (
            <option key={k} value={k}>
              {k}
            </option>
          ))}
        </select>
      </label>
      {textFields.map(([field, label, shape]) => {
        const props = {
          "data-field": field,
          value: form[field],
          readOnly: field === "name" && !isNew,
          onInput: (e: { currentTarget: HTMLInputElement | HTMLTextAreaElement }) => {
            set({ [field]: e.currentTarget.value });
          },
        };
        return (
          <label key={field}>
            {t(label)}
            {shape === "area" ? <textarea rows={3} {...props} /> : <input type="text" {...props} />}
          </label>
        );
      })}
      <label>
        {t("providers.field.thinking")}
        <select
          data-field="thinking"
          value={form.thinking}
          onChange={(e) => {
            set({ thinking: e.currentTarget.value });
          }}
        >
          {thinkingChoices.map((c) => (
            <option key={c} value={c}>
              {c === "" ? t("providers.thinking.unset") : c}
            </option>
          ))}
        </select>
      </label>
      <label class="provider-check">
        <input
          type="checkbox"
          data-field="authHeader"
          checked={form.authHeader}
          onChange={(e) => {
            set({ authHeader: e.currentTarget.checked });
          }}
        />
        {t("providers.field.authHeader")}
      </label>
      <label>
        {t("providers.field.key")}
        <input
          type="password"
          autocomplete="off"
          data-field="key"
          value={key}
          onInput={(e) => {
            setKey(e.currentTarget.value);
          }}
        />
      </label>
      <p class="mcp-form-note" data-key-state={base.keySet ? "set" : "unset"}>
        {t(base.keySet ? "providers.keyKept" : "providers.keyNone")}
      </p>
      {formError !== "" && (
        <p class="mcp-error" role="alert" data-form-error="">
          {formError}
        </p>
      )}
      {fetching.error !== "" && (
        <p class="mcp-error" role="alert" data-fetch-error="">
          {fetching.error}
        </p>
      )}
      {offered !== null && (
        <fieldset class="mcp-form-pairs" data-offered="">
          <legend>{t("providers.fetched")}</legend>
          {offered.length === 0 && <p class="mcp-form-note">{t("providers.fetchedNone")}</p>}
          {offered.map((m) => (
            <label key={m} class="provider-check">
              <input
                type="checkbox"
                data-model={m}
                checked={picked.includes(m)}
                onChange={(e) => {
                  const on = e.currentTarget.checked;
                  setPicked((now) => (on ? [...now, m] : now.filter((p) => p !== m)));
                }}
              />
              {m}
            </label>
          ))}
          <button type="button" data-action="save-models" disabled={working || picked.length === 0} onClick={savePicked}>
            {t("providers.useModels")}
          </button>
        </fieldset>
      )}
      <div class="mcp-form-buttons">
        <button type="submit" data-action="save" disabled={working}>
          {t("providers.save")}
        </button>
        <button type="button" data-action="fetch-models" disabled={working} onClick={fetchModels}>
          {t("providers.fetch")}
        </button>
        <button type="button" data-action="cancel" onClick={onCancel}>
          {t("providers.cancel")}
        </button>
      </div>
    </form>
  );
}
