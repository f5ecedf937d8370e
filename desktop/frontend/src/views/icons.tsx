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

export const PinIcon = () => (
  <svg {...common}>
    <path d="M3 0.5h4M3.5 0.5v4L2 6.5h6L6.5 4.5v-4M5 6.5v3" />
  </svg>
);

export const MoreIcon = () => (
  <svg {...common} fill="currentColor" stroke="none">
    <circle cx="1.5" cy="5" r="1" />
    <circle cx="5" cy="5" r="1" />
    <circle cx="8.5" cy="5" r="1" />
  </svg>
);

export const SidebarIcon = () => (
  <svg {...common}>
    <rect x="0.5" y="1.5" width="9" height="7" />
    <path d="M3.5 1.5v7" />
  </svg>
);

// A speech bubble: the tab is driven from a chat.
export const ChatIcon = () => (
  <svg {...common}>
    <path d="M1 1.5h8v5.5H4.5L2 9V7H1z" />
  </svg>
);
