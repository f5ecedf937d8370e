// The title bar's and the tab strip's icons, drawn in the current text colour.
const common = {
  width: 10,
  height: 10,
  viewBox: "0 0 10 10",
  "aria-hidden": true,
  fill: "none",
  stroke: "currentColor",
  "stroke-width": 1,
} as const;

export const MinimiseIcon = () => (
  <svg {...common}>
    <path d="M0 5.5h10" />
  </svg>
);

export const MaximiseIcon = () => (
  <svg {...common}>
    <rect x="0.5" y="0.5" width="9" height="9" />
  </svg>
);

export const RestoreIcon = () => (
  <svg {...common}>
    <rect x="0.5" y="2.5" width="7" height="7" />
    <path d="M2.5 2.5V0.5h7v7h-2" />
  </svg>
);

export const CloseIcon = () => (
  <svg {...common}>
    <path d="M0.5 0.5l9 9M9.5 0.5l-9 9" />
  </svg>
);

export const PlusIcon = () => (
  <svg {...common}>
    <path d="M5 0.5v9M0.5 5h9" />
  </svg>
);
