// Workspace media URLs as the page fetches them: whole files, byte ranges, conditional requests,
// unknown tokens and other methods.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {openPage, withHost} from './harness.mjs';

test('media URLs answer 200, 206, 304, 404 and 405', async () => {
  await withHost(async ({ws, host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const bytes = Buffer.alloc(300);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 0xff;
    const file = path.join(ws.work, 'shot one.png');
    fs.writeFileSync(file, bytes);
    const made =
        await h.fetch('/__kestovan_testhost/media-token', {method: 'POST', body: {path: file}});
    assert.equal(made.status, 200);
    const {token, url} = await made.json();
    assert.match(token, /^[0-9a-f]{32}$/);
    assert.equal(url, `/__kestovan_workspace_media/${token}/shot%20one.png`);

    const got = await b.page.evaluate(async (url) => {
      const read = async (r) => ({
        status: r.status,
        bytes: Array.from(new Uint8Array(await r.arrayBuffer())),
        type: r.headers.get('content-type'),
        range: r.headers.get('content-range'),
        policy: r.headers.get('document-policy'),
        modified: r.headers.get('last-modified'),
      });
      const whole = await read(await fetch(url, {cache: 'no-store'}));
      const head = await read(await fetch(url, {method: 'HEAD', cache: 'no-store'}));
      const part =
          await read(await fetch(url, {headers: {Range: 'bytes=0-99'}, cache: 'no-store'}));
      const tail = await read(
          await fetch(`${url}/a/b/c`, {headers: {Range: 'bytes=250-'}, cache: 'no-store'}));
      const same = await read(await fetch(url, {
        headers: {'If-Modified-Since': whole.modified},
        cache: 'no-store',
      }));
      const unknown = await read(await fetch(
          '/__kestovan_workspace_media/' +
              '0'.repeat(32) + '/x.png',
          {cache: 'no-store'}));
      const posted = await read(await fetch(url, {method: 'POST', body: 'x'}));
      return {whole, head, part, tail, same, unknown, posted};
    }, url);

    assert.equal(got.whole.status, 200);
    assert.deepEqual(got.whole.bytes, [...bytes]);
    assert.equal(got.whole.type, 'image/png');
    assert.equal(got.whole.policy, 'js-profiling');
    assert.ok(got.whole.modified, 'a Last-Modified header');

    assert.equal(got.head.status, 200);
    assert.deepEqual(got.head.bytes, []);

    assert.equal(got.part.status, 206);
    assert.deepEqual(got.part.bytes, [...bytes.subarray(0, 100)]);
    assert.equal(got.part.range, 'bytes 0-99/300');

    // Everything after the token is ignored.
    assert.equal(got.tail.status, 206);
    assert.deepEqual(got.tail.bytes, [...bytes.subarray(250)]);

    assert.equal(got.same.status, 304);
    assert.deepEqual(got.same.bytes, []);

    assert.equal(got.unknown.status, 404);
    assert.equal(got.posted.status, 405);
    assert.deepEqual(got.posted.bytes, []);
  });
});

test('the media token route wants an absolute path of a regular file', async () => {
  await withHost(async ({ws, host}) => {
    const h = await host();
    for (const p of ['relative.png', ws.work, path.join(ws.work, 'missing.png')]) {
      const r =
          await h.fetch('/__kestovan_testhost/media-token', {method: 'POST', body: {path: p}});
      assert.equal(r.status, 400, p);
    }
  });
});
