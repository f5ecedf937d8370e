// The theme library of the appearance settings: every pack (base styles, official, the user's
// own) with "Copy" (a new id, checked here before the call, and a name), and for the user's own
// "Edit", "Export" (the native save chooser; the path written is shown) and "Delete" (after the
// system's confirmation). "Import" opens the native chooser; a package whose pack exists already
// is installed only after the user agreed to replace it. "New theme" opens the editor on a blank
// pack. After every change the list is read again and the page is told that the packs changed
// (the gallery and the painted appearance follow it, as they follow the shell's own event).
import { useState } from "preact/hooks";
import { ConfirmAction } from "../../api/native";
import {
  CopyThemePack,
  DeleteThemePack,
  ExportThemePack,
  ImportThemePack,
  ListThemePacks,
  themeChangedEvent,
  type ThemePackView,
} from "../../api/themes";
import { deliverBatch } from "../../bridge";
import { t, type MessageKey } from "../../i18n";
import { textOf } from "../ThemeGallery";
import { useAction } from "../useAction";
import { useListed } from "../useListed";
import { ThemeEditor } from "./ThemeEditor";
import { isFreeThemeId } from "./themeDraft";

const libraryEvents = [themeChangedEvent] as const;

const kindLabels: Record<ThemePackView["kind"], MessageKey> = {
  base: "themeLibrary.kind.base",
  official: "themeLibrary.kind.official",
  user: "themeLibrary.kind.user",
};

// Tells the page's listeners of the appearance event (the gallery, the painted appearance) that
// the packs changed: a copy, an import or a save changes the list without changing what is
// active, and the shell then says nothing.
function announcePacksChanged(): void {
  deliverBatch([[themeChangedEvent]]);
}

// The editor open: a user pack by its id, or a new pack (id null); each opening has its own
// serial, so a save (which gives a new pack its id) keeps the form where it is.
type Editing = { id: string | null; serial: number } | null;

interface CopyFormProps {
  pack: ThemePackView;
  takenIds: readonly string[];
  busy: boolean;
  onCopy: (newId: string, newName: string) => void;
  onCancel: () => void;
}

function CopyForm({ pack, takenIds, busy, onCopy, onCancel }: CopyFormProps) {
  const [id, setId] = useState("");
  const [name, setName] = useState("");
  const [invalid, setInvalid] = useState(false);
  return (
    <form
      class="theme-copy-form"
      data-theme-copy={pack.id}
      onSubmit={(e) => {
        e.preventDefault();
        if (!isFreeThemeId(id, takenIds)) {
          setInvalid(true);
          return;
        }
        setInvalid(false);
        onCopy(id.trim(), name);
      }}
    >
      <label class="settings-field">
        <span class="settings-field-label">{t("themeLibrary.newId")}</span>
        <input
          type="text"
          data-copy-field="id"
          value={id}
          spellcheck={false}
          aria-invalid={invalid}
          disabled={busy}
          onInput={(e) => {
            setId(e.currentTarget.value);
          }}
        />
      </label>
      <label class="settings-field">
        <span class="settings-field-label">{t("themeLibrary.newName")}</span>
        <input
          type="text"
          data-copy-field="name"
          value={name}
          placeholder={t("themeLibrary.copyNamePlaceholder", { name: textOf(pack.nameKey, pack.name) })}
          disabled={busy}
          onInput={(e) => {
            setName(e.currentTarget.value);
          }}
        />
      </label>
      {invalid && (
        <p class="sidebar-error" role="alert" data-copy-error="">
          {t("themeLibrary.badId")}
        </p>
      )}
      <span class="mcp-form-buttons">
        <button type="submit" class="session-action" data-action="copy-theme-confirm" disabled={busy}>
          {t("themeLibrary.copy")}
        </button>
        <button type="button" class="session-action" data-action="copy-theme-cancel" onClick={onCancel}>
          {t("themeLibrary.cancel")}
        </button>
      </span>
    </form>
  );
}

interface Props {
  reloadMs?: number;
}

export function ThemeLibrary({ reloadMs = 300 }: Props) {
  const { busy, error, run } = useAction();
  const { items, reload } = useListed(ListThemePacks, "theme: library not read", reloadMs, libraryEvents);
  const packs = items ?? [];
  const [copying, setCopying] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing>(null);
  const [notice, setNotice] = useState("");
  const takenIds = packs.filter((p) => p.kind !== "user").map((p) => p.id);

  // Runs op; done or refused, the list is read again and the page told.
  const change = <T,>(op: () => Promise<T>, onDone: (value: T) => void = () => {}) => {
    setNotice("");
    run(
      () =>
        op().finally(() => {
          reload();
          announcePacksChanged();
        }),
      onDone,
    );
  };

  const copy = (source: ThemePackView, newId: string, newName: string) => {
    change(
      () => CopyThemePack(source.id, newId, newName),
      (view) => {
        setCopying(null);
        setNotice(t("themeLibrary.copied", { name: view.name }));
      },
    );
  };

  const exportPack = (pack: ThemePackView) => {
    setNotice("");
    run(
      () => ExportThemePack(pack.id, ""),
      (written) => {
        if (written !== "") setNotice(t("themeLibrary.exported", { path: written }));
      },
    );
  };

  const remove = (pack: ThemePackView) => {
    change(async () => {
      const sure = await ConfirmAction({
        title: t("themeLibrary.deleteTitle"),
        message: t("themeLibrary.deleteMessage", { name: pack.name, id: pack.id }),
        detail: t("themeLibrary.deleteDetail"),
        confirmLabel: t("themeLibrary.delete"),
        cancelLabel: t("themeLibrary.cancel"),
        destructive: true,
      });
      if (!sure) return false;
      await DeleteThemePack(pack.id);
      return true;
    }, (deleted) => {
      if (!deleted) return;
      if (editing?.id === pack.id) setEditing(null);
      setNotice(t("themeLibrary.deleted", { name: pack.name }));
    });
  };

  // The chooser first; a pack that exists already is installed only on the user's word.
  const importPackage = () => {
    change(async () => {
      const first = await ImportThemePack("", false);
      if (first.pack.id === "") return "";
      if (!first.needsReplace) {
        return t(first.replaced ? "themeLibrary.importedReplacing" : "themeLibrary.imported", { name: first.pack.name });
      }
      const sure = await ConfirmAction({
        title: t("themeLibrary.replaceTitle"),
        message: t("themeLibrary.replaceMessage", { name: first.pack.name, id: first.pack.id }),
        detail: t("themeLibrary.replaceDetail"),
        confirmLabel: t("themeLibrary.replace"),
        cancelLabel: t("themeLibrary.cancel"),
        destructive: true,
      });
      if (!sure) return "";
      const second = await ImportThemePack("", true);
      return t("themeLibrary.importedReplacing", { name: second.pack.name });
    }, setNotice);
  };

  const editedPack =
    editing?.id != null ? packs.find((p) => p.kind === "user" && p.id === editing.id) : undefined;

  return (
    <section class="settings-section theme-library" data-theme-library="" aria-labelledby="theme-library-title">
      <h2 id="theme-library-title">{t("themeLibrary.title")}</h2>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-theme-library-error="">
          {error}
        </p>
      )}
      {notice !== "" && (
        <p class="theme-notice" role="status" data-theme-notice="">
          {notice}
        </p>
      )}
      <span class="mcp-form-buttons">
        <button
          type="button"
          class="session-action"
          data-action="new-theme"
          disabled={busy}
          onClick={() => {
            setEditing({ id: null, serial: (editing?.serial ?? 0) + 1 });
          }}
        >
          {t("themeLibrary.new")}
        </button>
        <button type="button" class="session-action" data-action="import-theme" disabled={busy} onClick={importPackage}>
          {t("themeLibrary.import")}
        </button>
      </span>
      {items === null && <p class="skill-description">{t("theme.loading")}</p>}
      <ul class="theme-library-list">
        {packs.map((p) => (
          <li key={p.id} class="theme-library-row" data-theme-row={p.id} data-kind={p.kind}>
            <span class="theme-library-name">{textOf(p.nameKey, p.name)}</span>
            <span class="theme-library-kind">{t(kindLabels[p.kind])}</span>
            <span class="theme-library-actions">
              <button
                type="button"
                class="session-action"
                data-action="copy-theme"
                disabled={busy}
                onClick={() => {
                  setCopying(copying === p.id ? null : p.id);
                }}
              >
                {t("themeLibrary.copy")}
              </button>
              {p.kind === "user" && (
                <>
                  <button
                    type="button"
                    class="session-action"
                    data-action="edit-theme"
                    disabled={busy}
                    onClick={() => {
                      setEditing({ id: p.id, serial: (editing?.serial ?? 0) + 1 });
                    }}
                  >
                    {t("themeLibrary.edit")}
                  </button>
                  <button
                    type="button"
                    class="session-action"
                    data-action="export-theme"
                    disabled={busy}
                    onClick={() => {
                      exportPack(p);
                    }}
                  >
                    {t("themeLibrary.export")}
                  </button>
                  <button
                    type="button"
                    class="session-action"
                    data-action="delete-theme"
                    disabled={busy}
                    onClick={() => {
                      remove(p);
                    }}
                  >
                    {t("themeLibrary.delete")}
                  </button>
                </>
              )}
            </span>
            {copying === p.id && (
              <CopyForm
                pack={p}
                takenIds={takenIds}
                busy={busy}
                onCopy={(id, name) => {
                  copy(p, id, name);
                }}
                onCancel={() => {
                  setCopying(null);
                }}
              />
            )}
          </li>
        ))}
      </ul>
      {editing !== null && (
        <ThemeEditor
          key={editing.serial}
          pack={editedPack}
          onSaved={(view) => {
            setEditing({ id: view.id, serial: editing.serial });
            setNotice(t("themeLibrary.saved", { name: view.name }));
            reload();
            announcePacksChanged();
          }}
          onClose={() => {
            setEditing(null);
          }}
        />
      )}
    </section>
  );
}
