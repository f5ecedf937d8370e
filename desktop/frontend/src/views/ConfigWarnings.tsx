// The configuration's warnings (the last good copy was used, built-in defaults stand in for a
// broken file) in a banner under the tab strip, as plain text. Dismissed, it stays away until a
// read of the configuration (a late start-up answer, applying the files on disk) brings a list.
import { useLayoutEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import { configWarnings, onConfigWarnings } from "./startupSettings";

export function ConfigWarnings() {
  const [warnings, setWarnings] = useState(configWarnings);
  useLayoutEffect(() => {
    setWarnings(configWarnings());
    return onConfigWarnings(setWarnings);
  }, []);
  if (warnings.length === 0) return null;
  return (
    <div class="config-warnings" role="alert" data-config-warnings="">
      <span class="config-warnings-title">{t("configWarnings.title")}</span>
      <ul>
        {warnings.map((w, i) => (
          <li key={`${String(i)}:${w}`}>{w}</li>
        ))}
      </ul>
      <button
        type="button"
        class="note-dismiss"
        data-action="dismiss-config-warnings"
        onClick={() => {
          setWarnings([]);
        }}
      >
        {t("note.dismiss")}
      </button>
    </div>
  );
}
