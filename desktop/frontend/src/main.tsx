import "./styles.css";
import { render } from "preact";
import { startBridge } from "./bridge";
import { currentLocale } from "./i18n";
import { App } from "./views/App";
import { loadStartupSettings, reportTrayLocale } from "./views/startupSettings";

document.documentElement.lang = currentLocale();
// The configured language and layout before the first paint; a failed read paints the defaults.
void loadStartupSettings().then(() => {
  const root = document.getElementById("app");
  if (root) render(<App />, root);
  // After the first render, whose layout effects subscribed the views to the shell's events.
  startBridge();
  reportTrayLocale();
});
