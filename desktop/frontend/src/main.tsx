import "./styles.css";
import { render } from "preact";
import { startBridge } from "./bridge";
import { currentLocale } from "./i18n";
import { App } from "./views/App";

document.documentElement.lang = currentLocale();
const root = document.getElementById("app");
if (root) render(<App />, root);
// After the first render, whose layout effects subscribed the views to the shell's events.
startBridge();
