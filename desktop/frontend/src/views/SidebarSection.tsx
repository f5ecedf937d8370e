// A section of the sidebar that opens on demand: a toggle button with the section's title, and
// the body only while the section is open (closed at first).
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";

export function SidebarSection(props: {
  class: string;
  // The section's data attribute, e.g. "data-trash", set to "".
  data: `data-${string}`;
  title: string;
  children: ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  return (
    <section class={props.class} {...{ [props.data]: "" }}>
      <button
        type="button"
        class="sidebar-section-toggle"
        aria-expanded={open}
        onClick={() => {
          setOpen((now) => !now);
        }}
      >
        {props.title}
      </button>
      {open && props.children}
    </section>
  );
}

// The inline question under a sidebar row before something is removed: a danger button
// ("<action>-confirm") that goes ahead and one ("<action>-keep") that closes the question.
export function SidebarConfirm(props: {
  label: string;
  question: string;
  action: string;
  confirmLabel: string;
  keepLabel: string;
  busy: boolean;
  onConfirm: () => void;
  onKeep: () => void;
  // The data-confirm attribute, when the row needs one.
  confirm?: string;
}) {
  return (
    <div class="sidebar-confirm" role="alertdialog" aria-label={props.label} data-confirm={props.confirm}>
      <p>{props.question}</p>
      <button
        type="button"
        class="danger"
        data-action={`${props.action}-confirm`}
        disabled={props.busy}
        onClick={props.onConfirm}
      >
        {props.confirmLabel}
      </button>
      <button type="button" data-action={`${props.action}-keep`} onClick={props.onKeep}>
        {props.keepLabel}
      </button>
    </div>
  );
}
