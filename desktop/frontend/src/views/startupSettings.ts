// The preferences the window applies before its first paint (and again when one is changed or
// the configuration is read again after a hand edit): the interface language, and the display
// density, layout and conversation width as attributes of the document element that the styles
// read, and the configuration's warnings for the page's banner. The system locale is reported to
// the shell at start and whenever the browser's language changes (the tray menu and the
// automatic pricing currency follow it). Nothing here may keep the page from painting: a failed
// read paints with the built-in values, and an answer that comes after the wait is applied when
// it comes.
import { SetTrayLocale } from "../api/settings";
import { DesktopStartupSettings, ReloadUserConfig, type StartupSettings } from "../api/settingsView";
import { localeFor, setLocale } from "../i18n";

type Appearance = Partial<Pick<StartupSettings, "displayMode" | "desktopLayoutStyle" | "conversationWidth">>;

// Counts what was applied, so a late start-up answer never undoes a newer choice.
let appliedCount = 0;

export function applyStartupAppearance(a: Appearance, el: HTMLElement = document.documentElement): void {
  appliedCount++;
  if (a.displayMode !== undefined) el.dataset.displayMode = a.displayMode;
  if (a.desktopLayoutStyle !== undefined) el.dataset.layoutStyle = a.desktopLayoutStyle;
  if (a.conversationWidth !== undefined) el.dataset.conversationWidth = a.conversationWidth;
}

// The catalogue for the configured desktop language: "en" English, "zh" the system's Chinese
// script (simplified unless the system's is traditional), anything else the system's language.
export function applyDesktopLanguage(language: string, systemTag: string = navigator.language): void {
  appliedCount++;
  const system = localeFor(systemTag);
  const locale = language === "en" ? "en" : language === "zh" ? (system === "en" ? "zh-Hans" : system) : system;
  setLocale(locale);
  document.documentElement.lang = locale;
}

// The configuration's warnings of the last read (the last good copy used, built-in defaults in
// place of a broken file), for the banner.
let warnings: readonly string[] = [];
const warningListeners = new Set<(w: readonly string[]) => void>();

export function configWarnings(): readonly string[] {
  return warnings;
}

// Calls listener with every new list of warnings (each read brings one); returns the remover.
export function onConfigWarnings(listener: (w: readonly string[]) => void): () => void {
  warningListeners.add(listener);
  return () => {
    warningListeners.delete(listener);
  };
}

function setConfigWarnings(next: readonly string[]): void {
  warnings = next;
  for (const listener of [...warningListeners]) listener(next);
}

// Everything a start-up record sets: language, appearance, warnings.
export function applyStartupSettings(s: StartupSettings): void {
  applyDesktopLanguage(s.desktopLanguage);
  applyStartupAppearance(s);
  setConfigWarnings(s.configWarnings);
}

// The first paint waits at most this long for the shell's answer.
const startupWaitMs = 2000;

// Reads and applies the start-up settings, waiting at most waitMs; null when they did not come
// in time or could not be read. A late answer is applied when it comes, unless something newer
// was applied meanwhile.
export async function loadStartupSettings(waitMs = startupWaitMs): Promise<StartupSettings | null> {
  const before = appliedCount;
  const pending = Promise.resolve().then(DesktopStartupSettings);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<"late">((resolve) => {
    timer = setTimeout(() => {
      resolve("late");
    }, waitMs);
  });
  try {
    const s = await Promise.race([pending, late]);
    if (s === "late") {
      console.warn("settings: start-up settings not read in time; painting the defaults");
      pending.then(
        (got) => {
          if (appliedCount === before) applyStartupSettings(got);
        },
        (err: unknown) => {
          console.warn("settings: start-up settings not read", err);
        },
      );
      return null;
    }
    applyStartupSettings(s);
    return s;
  } catch (err) {
    console.warn("settings: start-up settings not read", err);
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// Reads the user configuration again (after a hand edit) and applies what it says.
export async function reloadUserConfig(): Promise<void> {
  applyStartupSettings(await ReloadUserConfig());
}

// Reports the system locale now and on every "languagechange"; returns the remover.
export function reportTrayLocale(win: Window = window): () => void {
  const report = () => {
    SetTrayLocale(win.navigator.language).catch((err: unknown) => {
      console.warn("settings: tray locale not set", err);
    });
  };
  report();
  win.addEventListener("languagechange", report);
  return () => {
    win.removeEventListener("languagechange", report);
  };
}
