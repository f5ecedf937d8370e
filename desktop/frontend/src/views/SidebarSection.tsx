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
