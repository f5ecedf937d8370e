// The theme editor: one user pack's texts, base style, layout recipe, colour overrides of both
// modes (a blank colour keeps the base style's) and its two backgrounds (home, task), each with
// its image (the native image chooser or a file from the page), its placement and a flag that
// removes it. A new pack also gets its id. Saving sends the whole form; the pack's view that comes
// back replaces the form (so its contrast warnings show), and a refusal shows its text with the
// form kept as it was.
import { useState } from "preact/hooks";
import {
  baseStyles,
  PickThemeBackground,
  SaveThemePack,
  type ThemePackBackground,
  type ThemePackSceneBackground,
  type ThemePackView,
} from "../../api/themes";
import { t, type MessageKey } from "../../i18n";
import { colourPattern, isThemeAssetURL } from "../../theme/appearance";
import { paletteOf, themeTokens, type ThemeMode } from "../../theme/palettes";
import { Warnings } from "../ThemeGallery";
import { useAction } from "../useAction";
import {
  draftFromPack,
  isPreviewableDataURL,
  newBackground,
  newTaskBackground,
  saveInputOf,
  themeModes,
  type ThemeDraft,
} from "./themeDraft";

interface Props {
  // The user pack to edit; absent for a new pack.
  pack?: ThemePackView | undefined;
  onSaved: (view: ThemePackView) => void;
  onClose: () => void;
}

const modeTitles: Record<ThemeMode, MessageKey> = {
  light: "themeEditor.lightColours",
  dark: "themeEditor.darkColours",
};

// A colour as the colour picker takes it: the "#rrggbb" part of the override, or of the base
// colour when the override is blank or not a colour yet.
function pickerValue(override: string, base: string): string {
  const v = override.trim();
  return (colourPattern.test(v) ? v : base).slice(0, 7).toLowerCase();
}

// A picked colour that keeps the alpha digits the override had.
function withPicked(override: string, picked: string): string {
  const v = override.trim();
  return colourPattern.test(v) && v.length === 9 ? picked + v.slice(7) : picked;
}

function TokenTable(props: {
  mode: ThemeMode;
  baseStyle: string;
  tokens: Record<string, string>;
  disabled: boolean;
  onChange: (token: string, value: string) => void;
}) {
  const base = paletteOf(props.baseStyle, props.mode);
  return (
    <fieldset class="theme-tokens" data-token-mode={props.mode}>
      <legend>{t(modeTitles[props.mode])}</legend>
      {themeTokens.map(([token]) => {
        const override = props.tokens[token] ?? "";
        const invalid = override.trim() !== "" && !colourPattern.test(override.trim());
        return (
          <label key={token} class="theme-token" data-token={token}>
            <span class="theme-token-name">{token}</span>
            <input
              type="color"
              value={pickerValue(override, base[token])}
              disabled={props.disabled}
              aria-label={t("themeEditor.pickColour", { token })}
              onInput={(e) => {
                props.onChange(token, withPicked(override, e.currentTarget.value));
              }}
            />
            <input
              type="text"
              data-token-input={`${props.mode}.${token}`}
              value={override}
              placeholder={base[token]}
              aria-label={t("themeEditor.tokenValue", { token })}
              spellcheck={false}
              aria-invalid={invalid}
              disabled={props.disabled}
              onInput={(e) => {
                props.onChange(token, e.currentTarget.value);
              }}
            />
          </label>
        );
      })}
    </fieldset>
  );
}

type NumberKey = "focusX" | "focusY" | "homeOpacity" | "taskOpacity" | "overlayStrength" | "paneOpacity" | "opacity";

const numberLabels: Record<NumberKey, MessageKey> = {
  focusX: "themeEditor.focusX",
  focusY: "themeEditor.focusY",
  homeOpacity: "themeEditor.homeOpacity",
  taskOpacity: "themeEditor.taskOpacity",
  opacity: "themeEditor.opacity",
  overlayStrength: "themeEditor.overlayStrength",
  paneOpacity: "themeEditor.paneOpacity",
};

type AnyBackground = ThemePackBackground | ThemePackSceneBackground;

interface BackgroundProps<B extends AnyBackground> {
  kind: "home" | "task";
  title: MessageKey;
  record: B | undefined;
  numbers: readonly (NumberKey & keyof B)[];
  storedUrl: string | undefined;
  dataUrl: string;
  cleared: boolean;
  disabled: boolean;
  onRecord: (record: B) => void;
  onImage: (dataUrl: string) => void;
  onClear: (on: boolean) => void;
  onError: (message: string) => void;
}

function BackgroundFields<B extends AnyBackground>(props: BackgroundProps<B>) {
  const { record, disabled } = props;
  const preview = isPreviewableDataURL(props.dataUrl)
    ? props.dataUrl
    : props.dataUrl === "" && isThemeAssetURL(props.storedUrl)
      ? props.storedUrl
      : "";
  const pick = () => {
    PickThemeBackground().then(
      (url) => {
        if (url !== "") props.onImage(url);
      },
      (err: unknown) => {
        props.onError(err instanceof Error ? err.message : String(err));
      },
    );
  };
  const readFile = (file: File | undefined) => {
    if (!file) return;
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === "string") props.onImage(reader.result);
    };
    reader.onerror = () => {
      props.onError(t("themeEditor.fileNotRead", { name: file.name }));
    };
    reader.readAsDataURL(file);
  };
  const set = (key: keyof B, value: number | string) => {
    if (record) props.onRecord({ ...record, [key]: value });
  };
  return (
    <fieldset class="theme-background" data-background={props.kind}>
      <legend>{t(props.title)}</legend>
      {preview !== "" && !props.cleared && <img class="theme-background-preview" src={preview} alt="" />}
      <p class="theme-background-image" data-background-image="">
        {props.cleared
          ? t("themeEditor.backgroundRemoved")
          : props.dataUrl !== ""
            ? t("themeEditor.newImage")
            : record?.image
              ? record.image
              : t("themeEditor.noImage")}
      </p>
      <span class="mcp-form-buttons">
        <button type="button" class="session-action" data-action="pick-background" disabled={disabled} onClick={pick}>
          {t("themeEditor.chooseImage")}
        </button>
        <label class="session-action theme-file-button">
          {t("themeEditor.imageFromFile")}
          <input
            type="file"
            accept="image/png,image/jpeg,image/webp"
            data-background-file=""
            disabled={disabled}
            onChange={(e) => {
              readFile(e.currentTarget.files?.[0]);
              e.currentTarget.value = "";
            }}
          />
        </label>
      </span>
      {record !== undefined && !props.cleared && (
        <div class="theme-placement">
          <label class="settings-field">
            <span class="settings-field-label">{t("themeEditor.safeArea")}</span>
            <select
              data-background-field="safeArea"
              value={record.safeArea ?? "center"}
              disabled={disabled}
              onChange={(e) => {
                set("safeArea", e.currentTarget.value);
              }}
            >
              {(["left", "center", "right"] as const).map((v) => (
                <option key={v} value={v}>
                  {t(`themeEditor.safeArea.${v}`)}
                </option>
              ))}
            </select>
          </label>
          {props.numbers.map((key) => (
            <label key={key} class="settings-field">
              <span class="settings-field-label">{t(numberLabels[key])}</span>
              <input
                type="number"
                min={0}
                max={1}
                step="any"
                data-background-field={key}
                value={String((record[key] as number | undefined) ?? 0)}
                disabled={disabled}
                onInput={(e) => {
                  const n = Number.parseFloat(e.currentTarget.value);
                  if (Number.isFinite(n)) set(key, n);
                }}
              />
            </label>
          ))}
        </div>
      )}
      {(record !== undefined || props.dataUrl !== "") && (
        <label class="settings-toggle">
          <input
            type="checkbox"
            data-background-clear=""
            checked={props.cleared}
            disabled={disabled}
            onChange={(e) => {
              props.onClear(e.currentTarget.checked);
            }}
          />
          {t("themeEditor.removeBackground")}
        </label>
      )}
    </fieldset>
  );
}

const homeNumbers = ["focusX", "focusY", "homeOpacity", "taskOpacity", "overlayStrength", "paneOpacity"] as const;
const taskNumbers = ["focusX", "focusY", "opacity", "overlayStrength", "paneOpacity"] as const;

export function ThemeEditor({ pack, onSaved, onClose }: Props) {
  const [draft, setDraft] = useState<ThemeDraft>(() => draftFromPack(pack));
  // The view the form was last made from: the pack given, then each saved one.
  const [view, setView] = useState<ThemePackView | undefined>(pack);
  const { busy, error, run } = useAction();
  const [imageError, setImageError] = useState("");
  const update = (patch: Partial<ThemeDraft>) => {
    setDraft((d) => ({ ...d, ...patch }));
  };
  const text = (key: "id" | "name" | "author" | "license", label: MessageKey, disabled = false) => (
    <label class="settings-field">
      <span class="settings-field-label">{t(label)}</span>
      <input
        type="text"
        data-theme-field={key}
        value={draft[key]}
        disabled={busy || disabled}
        onInput={(e) => {
          update({ [key]: e.currentTarget.value });
        }}
      />
    </label>
  );
  const save = () => {
    setImageError("");
    run(
      () => SaveThemePack(saveInputOf(draft)),
      (saved) => {
        setView(saved);
        setDraft(draftFromPack(saved));
        onSaved(saved);
      },
    );
  };
  const shownError = error !== "" ? error : imageError;
  const warnings = view?.contrastWarnings ?? [];
  return (
    <form
      class="theme-editor"
      data-theme-editor={draft.existing ? draft.id : ""}
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <h3>{draft.existing ? t("themeEditor.editTitle", { name: view?.name ?? draft.id }) : t("themeEditor.newTitle")}</h3>
      {shownError !== "" && (
        <p class="sidebar-error" role="alert" data-theme-editor-error="">
          {shownError}
        </p>
      )}
      {text("id", "themeEditor.id", draft.existing)}
      {text("name", "themeEditor.name")}
      {text("author", "themeEditor.author")}
      <label class="settings-field">
        <span class="settings-field-label">{t("themeEditor.description")}</span>
        <textarea
          data-theme-field="description"
          rows={2}
          value={draft.description}
          disabled={busy}
          onInput={(e) => {
            update({ description: e.currentTarget.value });
          }}
        />
      </label>
      {text("license", "themeEditor.license")}
      <label class="settings-field">
        <span class="settings-field-label">{t("themeEditor.baseStyle")}</span>
        <select
          data-theme-field="baseStyle"
          value={draft.baseStyle}
          disabled={busy}
          onChange={(e) => {
            update({ baseStyle: e.currentTarget.value });
          }}
        >
          {baseStyles.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
      </label>
      <label class="settings-field">
        <span class="settings-field-label">{t("themeEditor.density")}</span>
        <select
          data-theme-field="density"
          value={draft.density}
          disabled={busy}
          onChange={(e) => {
            update({ density: e.currentTarget.value as ThemeDraft["density"] });
          }}
        >
          <option value="comfortable">{t("themeEditor.density.comfortable")}</option>
          <option value="compact">{t("themeEditor.density.compact")}</option>
        </select>
      </label>
      <label class="settings-field">
        <span class="settings-field-label">{t("themeEditor.corners")}</span>
        <select
          data-theme-field="corners"
          value={draft.corners}
          disabled={busy}
          onChange={(e) => {
            update({ corners: e.currentTarget.value as ThemeDraft["corners"] });
          }}
        >
          <option value="square">{t("themeEditor.corners.square")}</option>
          <option value="soft">{t("themeEditor.corners.soft")}</option>
          <option value="round">{t("themeEditor.corners.round")}</option>
        </select>
      </label>
      <div class="theme-token-tables">
        {themeModes.map((mode) => (
          <TokenTable
            key={mode}
            mode={mode}
            baseStyle={draft.baseStyle}
            tokens={draft.tokens[mode]}
            disabled={busy}
            onChange={(token, value) => {
              setDraft((d) => ({ ...d, tokens: { ...d.tokens, [mode]: { ...d.tokens[mode], [token]: value } } }));
            }}
          />
        ))}
      </div>
      {warnings.length > 0 && <Warnings warnings={warnings} />}
      <BackgroundFields
        kind="home"
        title="themeEditor.homeBackground"
        record={draft.background}
        numbers={homeNumbers}
        storedUrl={view?.backgroundUrl}
        dataUrl={draft.backgroundDataUrl}
        cleared={draft.clearBackground}
        disabled={busy}
        onRecord={(background) => {
          update({ background });
        }}
        onImage={(url) => {
          setDraft((d) => ({ ...d, backgroundDataUrl: url, clearBackground: false, background: d.background ?? newBackground() }));
        }}
        onClear={(clearBackground) => {
          update({ clearBackground });
        }}
        onError={setImageError}
      />
      <BackgroundFields
        kind="task"
        title="themeEditor.taskBackground"
        record={draft.taskBackground}
        numbers={taskNumbers}
        storedUrl={view?.taskBackgroundUrl}
        dataUrl={draft.taskBackgroundDataUrl}
        cleared={draft.clearTaskBackground}
        disabled={busy}
        onRecord={(taskBackground) => {
          update({ taskBackground });
        }}
        onImage={(url) => {
          setDraft((d) => ({
            ...d,
            taskBackgroundDataUrl: url,
            clearTaskBackground: false,
            taskBackground: d.taskBackground ?? newTaskBackground(),
          }));
        }}
        onClear={(clearTaskBackground) => {
          update({ clearTaskBackground });
        }}
        onError={setImageError}
      />
      <label class="settings-toggle">
        <input
          type="checkbox"
          data-theme-field="replace"
          checked={draft.replace}
          disabled={busy}
          onChange={(e) => {
            update({ replace: e.currentTarget.checked });
          }}
        />
        {t("themeEditor.replace")}
      </label>
      <label class="settings-toggle">
        <input
          type="checkbox"
          data-theme-field="activate"
          checked={draft.activate}
          disabled={busy}
          onChange={(e) => {
            update({ activate: e.currentTarget.checked });
          }}
        />
        {t("themeEditor.activate")}
      </label>
      <span class="mcp-form-buttons">
        <button type="submit" class="session-action" data-action="save-theme" disabled={busy}>
          {t("themeEditor.save")}
        </button>
        <button type="button" class="session-action" data-action="close-theme-editor" onClick={onClose}>
          {t("themeEditor.close")}
        </button>
      </span>
    </form>
  );
}
