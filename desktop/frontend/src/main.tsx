import "./styles.css";
import { render } from "preact";
import { startBridge } from "./bridge";
import { currentLocale } from "./i18n";
import { startAppearance } from "./theme/startup";
import { App } from "./views/App";

document.documentElement.lang = currentLocale();
// The user's appearance before the first render (waited for a moment at most).
await startAppearance();
const root = document.getElementById("app");
if (root) render(<App />, root);
// After the first render, whose layout effects subscribed the views to the shell's events.
startBridge();
