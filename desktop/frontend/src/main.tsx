import "./styles.css";
import { render } from "preact";
import { startBridge } from "./bridge";
import { currentLocale } from "./i18n";
import { startAppearance } from "./theme/startup";
import { App } from "./views/App";
import { loadStartupSettings, reportTrayLocale } from "./views/startupSettings";

document.documentElement.lang = currentLocale();
// The user's appearance, language and layout before the first render (each waited for a moment
// at most; a failed read, even one that throws at once, paints the defaults).
const steps: (() => Promise<unknown>)[] = [startAppearance, loadStartupSettings];
void Promise.allSettled(steps.map((step) => Promise.resolve().then(step))).then((results) => {
  for (const r of results) {
    if (r.status === "rejected") console.warn("start-up: a step failed", r.reason);
  }
  const root = document.getElementById("app");
  if (root) render(<App />, root);
  // After the first render, whose layout effects subscribed the views to the shell's events.
  startBridge();
  reportTrayLocale();
});
