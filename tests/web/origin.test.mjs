// A page of another origin on the same machine (another port of 127.0.0.1: the same site, so the
// browser sends the token cookie along) tries to drive the agent. Its JSON POST needs a preflight
// that the server does not grant, so the browser never sends it; its text and form POSTs need none
// and are refused with 415 — also when the text body is itself a whole JSON request that would be
// read as the connection's next request if the refused body stayed on it. Nothing reaches the
// model.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {describe, test} from 'node:test';

import {chatScript, reply, WAIT_MS, withSetup} from './harness.mjs';

// A page on 127.0.0.1 with an ephemeral port of its own that tries the three POSTs when loaded,
// then reuses its connections to the target for a few plain GETs.
async function foreignSite(target) {
  const inner = JSON.stringify({input: 'smuggled'});
  const smuggled = `POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${inner.length}\r\n\r\n${inner}`;
  const page = `<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<form id="form" method="post" enctype="text/plain" action="${target}/submit" target="sink">
  <input name='{"input":"from the form","x":"' value='"}'></form>
<iframe name="sink"></iframe>
<script>
  window.results = {};
  (async () => {
    try {
      const res = await fetch("${target}/submit", {method: "POST", credentials: "include",
        headers: {"Content-Type": "application/json"}, body: JSON.stringify({input: "from json"})});
      window.results.json = "sent: " + res.status;
    } catch (err) {
      window.results.json = "blocked";
    }
    await fetch("${target}/submit", {method: "POST", mode: "no-cors", credentials: "include",
      headers: {"Content-Type": "text/plain"}, body: ${JSON.stringify(smuggled)}});
    for (let i = 0; i < 3; i++) {
      await fetch("${target}/status", {mode: "no-cors", credentials: "include"}).catch(() => {});
    }
    document.getElementById("form").submit();
    window.results.done = true;
  })();
</script>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    res.end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {url: `http://127.0.0.1:${server.address().port}`, close: () => server.close()};
}

// The answers to POST url that the browser receives; done resolves once n arrived.
function postAnswers(context, url, n) {
  const seen = [];
  const done = new Promise((resolve, reject) => {
    const timer =
        setTimeout(() => reject(new Error(`only ${JSON.stringify(seen)} answered`)), WAIT_MS);
    context.on('response', (r) => {
      if (r.url() !== url || r.request().method() !== 'POST') return;
      seen.push([r.status(), (r.request().headers()['content-type'] ?? '').split(';')[0]]);
      if (seen.length === n) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  return {seen, done};
}

const modes = [
  {name: 'token', cookie: true},
  {name: 'none', cookie: false},
];

describe('a page of another origin cannot submit a prompt', {concurrency: true}, () => {
  for (const mode of modes) {
    test(`with the gate "${mode.name}"`, async () => {
      await withSetup(
          chatScript(reply.text('never asked')), async ({ws, vendor, serve, browser}) => {
            const args = ['--auth', mode.name];
            let start = '/';
            if (mode.cookie) {
              const token = crypto.randomBytes(24).toString('base64url');
              const file = path.join(ws.dir, 'token');
              fs.writeFileSync(file, `${token}\n`, {mode: 0o600});
              args.push('--token-file', file);
              start = `/?token=${encodeURIComponent(token)}`;
            }
            const server = await serve({args});
            const b = await browser();
            await b.page.goto(`${server.url}${start}`);
            await b.page.waitForSelector('#conn[data-state="connected"]');

            const site = await foreignSite(server.url);
            try {
              const answers = postAnswers(b.context, `${server.url}/submit`, 2);
              const failed = [];
              b.context.on('requestfailed', (r) => {
                if (r.url() === `${server.url}/submit`)
                  failed.push(r.headers()['content-type'] ?? '');
              });
              const other = await b.context.newPage();
              await other.goto(site.url);
              await other.waitForFunction(() => window.results.done === true);
              assert.equal(await other.evaluate(() => window.results.json), 'blocked');
              await answers.done;
              // The form's answer shows in its frame; by then every request of the page was
              // answered.
              await other.waitForFunction(() => {
                try {
                  return window.frames[0].location.href !== 'about:blank';
                } catch {
                  return true;  // another origin's document: the answer arrived
                }
              });
              assert.deepEqual(answers.seen, [[415, 'text/plain'], [415, 'text/plain']]);
              // The JSON POST was made, and failed in the browser without an answer. (The opaque
              // answer of the text fetch is withheld from the page too, which counts as a failure.)
              assert.ok(failed.includes('application/json'), JSON.stringify(failed));
              const sent =
                  b.requests.filter((r) => r.url === `${server.url}/submit` && r.method === 'POST');
              assert.equal(sent.length, 3);
              assert.ok(sent.every((r) => r.from !== server.url), JSON.stringify(sent));
              await other.close();
            } finally {
              site.close();
            }

            // The page of the server itself still works on the connections the browser keeps.
            const history = await b.page.evaluate(async () => {
              const res = await fetch('/history');
              return {status: res.status, body: await res.text()};
            });
            assert.equal(history.status, 200, history.body);
            assert.ok(!/from json|from the form|smuggled/.test(history.body), history.body);
            const status = await b.page.evaluate(async () => (await fetch('/status')).json());
            assert.equal(status.running, false);
            assert.equal(vendor.chatRequests().length, 0, 'the model was never asked');
          });
    });
  }
});
