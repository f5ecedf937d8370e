import { call } from "../bridge";

export function MinimiseMainWindow(): Promise<null> {
  return call<null>("MinimiseMainWindow");
}

// Maximises the window, or restores it when it is maximised.
export function ToggleMaximiseMainWindow(): Promise<null> {
  return call<null>("ToggleMaximiseMainWindow");
}

export function IsMainWindowMaximised(): Promise<boolean> {
  return call<boolean>("IsMainWindowMaximised");
}

// Closes the window: the application goes to the background or ends, as the user chose.
export function CloseMainWindow(): Promise<null> {
  return call<null>("CloseMainWindow");
}

// Remembers the window's size, position and maximised state for the next start. The values must
// be integers; out-of-range ones are refused with the range in the error.
export function SaveWindowState(
  width: number,
  height: number,
  x: number,
  y: number,
  maximised: boolean,
): Promise<null> {
  return call<null>("SaveWindowState", width, height, x, y, maximised);
}

export function GetDesktopZoomFactor(): Promise<number> {
  return call<number>("GetDesktopZoomFactor");
}

// Stores the zoom factor (clamped to 0.5 to 2), used from the next start on.
export function SetDesktopZoomFactor(factor: number): Promise<null> {
  return call<null>("SetDesktopZoomFactor", factor);
}

// Starts the program again and ends this process.
export function RestartApplication(): Promise<null> {
  return call<null>("RestartApplication");
}
