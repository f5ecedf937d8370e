// English texts of the desktop views; the other catalogues have exactly these keys.
export const en = {
  "app.name": "Kestovan",
  "titlebar.minimise": "Minimise",
  "titlebar.maximise": "Maximise",
  "titlebar.restore": "Restore",
  "titlebar.close": "Close",
  "titlebar.drag": "Move the window; double-click to maximise or restore",
  "resize.edge": "Resize the window",
  "workspace.starting": "Starting the workspace…",
  "workspace.startingDetail": "Your tabs will appear here in a moment.",
  "files.dropped": "Dropped files",
  "zoom.note": "Zoom {percent}% takes effect the next time Kestovan starts.",
  "zoom.failed": "The zoom could not be saved: {error}",
  "zoom.dismiss": "Dismiss",
} as const;

export type MessageKey = keyof typeof en;
export type Catalogue = Record<MessageKey, string>;
