// Remote preferences: the workspace last opened on a configured remote host ("" when none is
// remembered). The call never fails.
import { call } from "../bridge";

export function RemoteLastWorkspace(hostId: string): Promise<string> {
  return call<string>("RemoteLastWorkspace", hostId);
}
