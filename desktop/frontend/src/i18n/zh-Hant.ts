import type { Catalogue } from "./en";

export const zhHant: Catalogue = {
  "app.name": "Kestovan",
  "titlebar.minimise": "最小化",
  "titlebar.maximise": "最大化",
  "titlebar.restore": "還原",
  "titlebar.close": "關閉",
  "titlebar.drag": "拖曳以移動視窗；按兩下可最大化或還原",
  "resize.edge": "調整視窗大小",
  "workspace.starting": "正在啟動工作區…",
  "workspace.startingDetail": "分頁稍後會出現在這裡。",
  "files.dropped": "拖入的檔案",
  "zoom.note": "縮放 {percent}% 將在 Kestovan 下次啟動時生效。",
  "zoom.failed": "無法儲存縮放：{error}",
  "zoom.dismiss": "關閉提示",
};
