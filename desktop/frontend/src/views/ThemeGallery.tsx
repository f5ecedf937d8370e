// The appearance section of the settings page: the theme gallery. The six base styles, the
// official packs (with their previews) and the user's packs, each with its name, a few of its
// colours and, for a pack whose colours read badly, its contrast warnings. The one in effect is
// marked; a click (or Enter) on another makes it the appearance, and "switch off" clears the
// active pack so the configured base style shows again. The gallery is read again after each
// change and on the shell's appearance event; the page is repainted at once.
import {
  ActivateBaseStyle,
  ActivateThemePack,
  DisableThemePack,
  ListThemePacks,
  themeChangedEvent,
  type ThemeContrastWarning,
  type ThemeKind,
  type ThemePackView,
} from "../api/themes";
import { catalogues, currentLocale, t, type MessageKey } from "../i18n";
import { effectivePalette, isThemeAssetURL } from "../theme/appearance";
import type { ThemeMode } from "../theme/palettes";
import { refreshAppearance } from "../theme/startup";
import { useAction } from "./useAction";
import { useListed } from "./useListed";

const galleryEvents = [themeChangedEvent] as const;

const groups: { kind: ThemeKind; title: MessageKey }[] = [
  { kind: "base", title: "theme.group.base" },
  { kind: "official", title: "theme.group.official" },
  { kind: "user", title: "theme.group.user" },
];

// The text of a key the shell sends (an official pack's name or description), or fallback when
// the catalogue has no such key.
export function textOf(key: string | undefined, fallback: string): string {
  if (key === undefined || key === "") return fallback;
  const catalogue: Record<string, string> = catalogues[currentLocale()];
  return catalogue[key] ?? fallback;
}

// The mode the page is painted in now, for the swatches.
function paintedMode(): ThemeMode {
  return document.documentElement.getAttribute("data-theme-mode") === "light" ? "light" : "dark";
}

const swatchTokens = ["bg", "panel", "accent", "fg"] as const;

function Swatches({ pack }: { pack: ThemePackView }) {
  const palette = effectivePalette(pack.baseStyle, paintedMode(), pack);
  return (
    <span class="theme-swatches" aria-hidden="true">
      {swatchTokens.map((token) => (
        <span key={token} class="theme-swatch" data-token={token} style={{ "--swatch": palette[token] }} />
      ))}
    </span>
  );
}

export function Warnings({ warnings }: { warnings: ThemeContrastWarning[] }) {
  return (
    <details class="theme-warnings" data-theme-warnings="">
      <summary>{t("theme.contrastWarnings", { n: warnings.length })}</summary>
      <ul>
        {warnings.map((w) => (
          <li key={`${w.mode} ${w.pair}`}>
            {t("theme.contrastPair", {
              mode: w.mode,
              pair: w.pair,
              ratio: w.ratio.toFixed(2),
              minimum: w.minimum.toFixed(1),
            })}
          </li>
        ))}
      </ul>
    </details>
  );
}

interface CardProps {
  pack: ThemePackView;
  busy: boolean;
  onActivate: (pack: ThemePackView) => void;
}

function PackCard({ pack, busy, onActivate }: CardProps) {
  const name = textOf(pack.nameKey, pack.name);
  const description = textOf(pack.descriptionKey, pack.description ?? "");
  const warnings = pack.contrastWarnings ?? [];
  const preview = isThemeAssetURL(pack.previewUrl) ? pack.previewUrl : "";
  return (
    <li class="theme-card" data-theme-id={pack.id} data-kind={pack.kind} data-active={pack.active ? "" : undefined}>
      <button
        type="button"
        class="theme-card-button"
        aria-pressed={pack.active}
        disabled={busy}
        data-action="activate-theme"
        title={description || undefined}
        onClick={() => {
          if (!pack.active) onActivate(pack);
        }}
      >
        {preview !== "" ? (
          <img class="theme-preview" src={preview} alt="" loading="lazy" width={240} height={135} />
        ) : (
          <Swatches pack={pack} />
        )}
        <span class="theme-card-name">{name}</span>
        {pack.active && <span class="theme-card-active">{t("theme.active")}</span>}
      </button>
      {warnings.length > 0 && <Warnings warnings={warnings} />}
    </li>
  );
}

interface Props {
  reloadMs?: number;
}

export function ThemeGallery({ reloadMs = 300 }: Props) {
  const { busy, error, run } = useAction();
  const { items, reload } = useListed(ListThemePacks, "theme: gallery not read", reloadMs, galleryEvents);
  const packs = items ?? [];
  const activePack = packs.find((p) => p.active && p.kind !== "base");

  // Runs op; done or refused, the gallery and the page's appearance are read again.
  const change = (op: () => Promise<null>) => {
    run(() =>
      op().finally(() => {
        reload();
        void refreshAppearance();
      }),
    );
  };
  const activate = (pack: ThemePackView) => {
    change(() => (pack.kind === "base" ? ActivateBaseStyle(pack.id) : ActivateThemePack(pack.id)));
  };

  return (
    <section class="settings-section theme-gallery" data-theme-gallery="" aria-labelledby="theme-title">
      <h2 id="theme-title">{t("theme.title")}</h2>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-theme-error="">
          {error}
        </p>
      )}
      {activePack !== undefined && (
        <p class="theme-current">
          <span>{t("theme.current", { name: textOf(activePack.nameKey, activePack.name) })}</span>
          <button
            type="button"
            class="session-action"
            data-action="disable-theme"
            disabled={busy}
            onClick={() => {
              change(DisableThemePack);
            }}
          >
            {t("theme.switchOff")}
          </button>
        </p>
      )}
      {items === null && <p class="skill-description">{t("theme.loading")}</p>}
      {groups.map(({ kind, title }) => {
        const shown = packs.filter((p) => p.kind === kind);
        if (shown.length === 0 && kind !== "user") return null;
        return (
          <div key={kind} class="theme-group" data-theme-group={kind}>
            <h3>{t(title)}</h3>
            {shown.length === 0 ? (
              <p class="skill-description">{t("theme.noUserPacks")}</p>
            ) : (
              <ul class="theme-grid">
                {shown.map((p) => (
                  <PackCard key={p.id} pack={p} busy={busy} onActivate={activate} />
                ))}
              </ul>
            )}
          </div>
        );
      })}
    </section>
  );
}
