// The preferences the window applies before its first paint (and again when one is changed):
// the interface language, and the display density, layout and conversation width as attributes
// of the document element that the styles read. The system locale is reported to the shell at
// start and whenever the browser's language changes (the tray menu and the automatic pricing
// currency follow it). Nothing here may keep the page from painting: a failed read paints with
// the built-in values.
import { SetTrayLocale } from "../api/settings";
import { DesktopStartupSettings, type StartupSettings } from "../api/settingsView";
import { localeFor, setLocale } from "../i18n";

type Appearance = Partial<Pick<StartupSettings, "displayMode" | "desktopLayoutStyle" | "conversationWidth">>;

export function applyStartupAppearance(a: Appearance, el: HTMLElement = document.documentElement): void {
  if (a.displayMode !== undefined) el.dataset.displayMode = a.displayMode;
  if (a.desktopLayoutStyle !== undefined) el.dataset.layoutStyle = a.desktopLayoutStyle;
  if (a.conversationWidth !== undefined) el.dataset.conversationWidth = a.conversationWidth;
}

// The catalogue for the configured desktop language: "en" English, "zh" the system's Chinese
// script (simplified unless the system's is traditional), anything else the system's language.
export function applyDesktopLanguage(language: string, systemTag: string = navigator.language): void {
  const system = localeFor(systemTag);
  const locale = language === "en" ? "en" : language === "zh" ? (system === "en" ? "zh-Hans" : system) : system;
  setLocale(locale);
  document.documentElement.lang = locale;
}

// The first paint waits at most this long for the shell's answer.
const startupWaitMs = 2000;

export async function loadStartupSettings(waitMs = startupWaitMs): Promise<StartupSettings | null> {
  try {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        reject(new Error("no answer in time"));
      }, waitMs);
    });
    const s = await Promise.race([DesktopStartupSettings(), late]).finally(() => {
      clearTimeout(timer);
    });
    applyDesktopLanguage(s.desktopLanguage);
    applyStartupAppearance(s);
    return s;
  } catch (err) {
    console.warn("settings: start-up settings not read", err);
    return null;
  }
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
