// A setting chosen from a short list: a button showing the value and, when opened, the options
// with the current one marked. Choosing calls choose; while it runs the chosen value shows, and
// a refusal brings the previous value back and shows the refusal's text beside the button.
import { useEffect, useRef, useState } from "preact/hooks";
import { messageOf } from "../bridge";

export interface PickerOption {
  value: string;
  label: string;
  hint?: string;
}

interface Props {
  name: string; // data-picker of the element: "model", "effort", "token-mode", "mode", "approval"
  label: string; // what the button is for (its accessible name)
  value: string;
  options: readonly PickerOption[];
  // Shown while there is no value (or it has no text).
  placeholder?: string;
  disabled?: boolean;
  // Makes the change; resolves once the new value is known to the caller.
  choose: (value: string) => Promise<unknown>;
}

export function Picker(props: Props) {
  const { name, label, value, options, placeholder = "", disabled = false, choose } = props;
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const [error, setError] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  // A click outside closes the list.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const el = box.current;
      if (el && e.target instanceof Node && !el.contains(e.target)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => {
      document.removeEventListener("mousedown", onDown);
    };
  }, [open]);

  const shown = pending ?? value;
  const shownLabel = (options.find((o) => o.value === shown)?.label ?? shown) || placeholder;

  const pick = (v: string) => {
    setOpen(false);
    if (v === shown) return;
    setPending(v);
    setError("");
    choose(v).then(
      () => {
        if (live.current) setPending(null);
      },
      (err: unknown) => {
        if (!live.current) return;
        setPending(null);
        setError(messageOf(err));
      },
    );
  };

  return (
    <div class="picker" data-picker={name} data-value={shown} ref={box}>
      <button
        type="button"
        class="picker-button"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        title={label}
        disabled={disabled || pending !== null}
        onClick={() => {
          setOpen((o) => !o);
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") setOpen(false);
        }}
      >
        {shownLabel}
      </button>
      {open && (
        <ul class="picker-list" role="listbox" aria-label={label}>
          {options.map((o) => (
            <li key={o.value} role="none">
              <button
                type="button"
                role="option"
                class={o.value === shown ? "picker-option picker-current" : "picker-option"}
                data-value={o.value}
                aria-selected={o.value === shown}
                onClick={() => {
                  pick(o.value);
                }}
              >
                <span class="picker-mark" aria-hidden="true">
                  {o.value === shown ? "✓" : ""}
                </span>
                <span class="picker-label">{o.label}</span>
                {o.hint !== undefined && <span class="picker-hint">{o.hint}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
      {error !== "" && (
        <span class="picker-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}
