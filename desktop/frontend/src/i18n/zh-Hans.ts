import type { Catalogue } from "./en";

export const zhHans: Catalogue = {
  "app.name": "Kestovan",
  "titlebar.minimise": "最小化",
  "titlebar.maximise": "最大化",
  "titlebar.restore": "还原",
  "titlebar.close": "关闭",
  "titlebar.drag": "拖动以移动窗口；双击可最大化或还原",
  "resize.edge": "调整窗口大小",
  "workspace.starting": "正在启动工作区…",
  "workspace.startingDetail": "标签页稍后会出现在这里。",
  "files.dropped": "拖入的文件",
  "zoom.note": "缩放 {percent}% 将在 Kestovan 下次启动时生效。",
  "zoom.failed": "无法保存缩放：{error}",
  "zoom.dismiss": "关闭提示",
};
