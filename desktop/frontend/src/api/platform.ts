import { call } from "../bridge";

// The platform the desktop program runs on ("linux" here).
export function Platform(): Promise<string> {
  return call<string>("Platform");
}
