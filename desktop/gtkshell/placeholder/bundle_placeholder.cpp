// TEMPORARY: a small page of our own that speaks the page <-> shell protocol (a title bar that
// drags the window, a close button, a resize corner, the events it receives), served in place of
// the front end's bundle until it lands.
#include <string>
#include <string_view>

#include "desktop/frontend/bundle.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8">
<title>Kestovan</title><link rel="stylesheet" href="/app.css"></head>
<body><div id="titlebar"><span id="title">Kestovan</span><button id="close">x</button></div>
<main><p id="platform">...</p><pre id="events"></pre></main>
<div id="corner"></div><script src="/app.js"></script></body></html>
)";

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

constexpr std::string_view kCss = R"(html, body { margin: 0; height: 100%; background: #1a1a2e;
  color: #e0e0f0; font: 14px sans-serif; overflow: hidden; }
#titlebar { position: fixed; top: 0; left: 0; right: 0; height: 32px; background: #2a2a4e;
  display: flex; align-items: center; user-select: none; }
#title { padding-left: 12px; flex: 1; pointer-events: none; }
#close { width: 46px; height: 32px; border: 0; background: #8a2a3e; color: #fff; }
main { position: absolute; top: 48px; left: 24px; right: 24px; }
#platform { width: 200px; height: 40px; background: #3a6ea5; margin: 0; }
#corner { position: fixed; right: 0; bottom: 0; width: 16px; height: 16px; background: #5a5a8e;
  cursor: se-resize; }
)";

constexpr std::string_view kJs = R"(const call = (op, ...args) =>
  window.webkit.messageHandlers.kestovan.postMessage(JSON.stringify({ op, args }))
    .then((text) => JSON.parse(text));
window.__kestovanEvents = (batch) => {
  const pre = document.getElementById('events');
  for (const event of batch) show(JSON.stringify(event));
};
document.getElementById('titlebar').addEventListener('mousedown', (e) => {
  if (e.button === 0 && e.target.id !== 'close') call('shell:drag');
});
document.getElementById('corner').addEventListener('mousedown', (e) => {
  if (e.button === 0) call('shell:resize', 'se');
});
const show = (text) => { document.getElementById('events').textContent += text + '\n'; };
document.getElementById('close').addEventListener('click', () => {
  call('CloseMainWindow').catch((e) => show('close: ' + e.message));
});
call('Platform').then((p) => { document.getElementById('platform').textContent = p; },
  (e) => show('Platform: ' + e.message));
call('shell:ready');
)";

}  // namespace

AssetHandler BundleAssetHandler() {
  return [](const AssetRequest& req, AssetResponse& resp) {
    std::string_view body;
    std::string type;
    if (req.path == "/" || req.path == "/index.html") {
      body = kIndex;
      type = "text/html; charset=utf-8";
      resp.set("Content-Security-Policy", std::string(kCsp));
    } else if (req.path == "/app.js") {
      body = kJs;
      type = "text/javascript; charset=utf-8";
    } else if (req.path == "/app.css") {
      body = kCss;
      type = "text/css; charset=utf-8";
    } else {
      resp.status = 404;
      resp.set("Content-Type", "text/plain; charset=utf-8");
      resp.body = "not found";
      return;
    }
    resp.status = 200;
    resp.set("Content-Type", type);
    resp.body = std::string(body);
  };
}

}  // namespace kestovan::desktop
