// TEMPORARY stand-in for the front end's bundle: a fixture page that speaks the page <-> shell
// protocol (token from the fragment, the event stream, "shell:ready", one "Platform" call).
#include "desktop/frontend/bundle.h"

#include <string>
#include <string_view>

namespace kestovan::desktop {

namespace {

// Serves a two-file page from memory: the index document, with this policy both as a response
// header and as a meta tag, and the script it loads. The script takes its token from the address,
// opens the event stream and makes calls over the bridge's paths. The policy allows scripts and
// connections from the page's own origin only, which is why the script is a separate file and not
// inline.
constexpr std::string_view kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

// The head ends inside the content attribute and the tail starts by closing it, with the policy
// put between them. The policy must therefore contain no double quote; its single quotes do no
// harm.
constexpr std::string_view kIndexHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content=")";
constexpr std::string_view kIndexTail = R"(">
<title>Kestovan</title>
<script type="module" src="/app.js"></script>
</head>
<body><p id="platform"></p></body>
</html>
)";

// The token is read first and then removed from the visible address. "shell:ready" is sent only
// after the event stream has answered, so events sent in reply have a reader. A chunk may end in
// the middle of an event, so text stays in buf until a blank line completes it.
constexpr std::string_view kAppJS =
    R"JS(const token = new URLSearchParams(location.hash.slice(1)).get('token') ?? '';
history.replaceState(null, '', location.pathname + location.search);
const auth = {Authorization: `Bearer ${token}`};

async function call(op, ...args) {
  const r = await fetch('/__kestovan_bridge/call', {
    method: 'POST',
    headers: {...auth, 'Content-Type': 'application/json'},
    body: JSON.stringify({op, args}),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(text);
  return JSON.parse(text);
}

window.__kestovanEvents = () => {};

async function subscribe() {
  const r = await fetch('/__kestovan_bridge/events', {headers: auth});
  const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
  await call('shell:ready');
  let buf = '';
  for (;;) {
    const {value, done} = await reader.read();
    if (done) return;
    buf += value;
    for (let i = buf.indexOf('\n\n'); i >= 0; i = buf.indexOf('\n\n')) {
      const block = buf.slice(0, i);
      buf = buf.slice(i + 2);
      for (const line of block.split('\n')) {
        if (line.startsWith('data: ')) window.__kestovanEvents(JSON.parse(line.slice(6)));
      }
    }
  }
}

subscribe();
call('Platform').then((p) => { document.getElementById('platform').textContent = p; });
)JS";

}  // namespace

// Paths are compared exactly, and anything but the index and its script gets a 404.
AssetHandler BundleAssetHandler() {
  return [](const AssetRequest& req, AssetResponse& res) {
    if (req.path == "/" || req.path == "/index.html") {
      res.set("Content-Type", "text/html; charset=utf-8");
      res.set("Content-Security-Policy", std::string(kCSP));
      res.body = std::string(kIndexHead) + std::string(kCSP) + std::string(kIndexTail);
    } else if (req.path == "/app.js") {
      res.set("Content-Type", "text/javascript; charset=utf-8");
      res.body = std::string(kAppJS);
    } else {
      res.status = 404;
      res.set("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
    }
  };
}

}  // namespace kestovan::desktop
