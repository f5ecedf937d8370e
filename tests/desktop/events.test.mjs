// Events reach the page in the order emitted, in batches of the event stream; those emitted
// before the page is ready are held and delivered after "shell:ready".
import assert from 'node:assert/strict';
import test from 'node:test';

import {openPage, withHost} from './harness.mjs';

// Reads the event stream of response r: resolves with the first n events.
async function readEvents(r, n) {
  const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
  const got = [];
  let buf = '';
  while (got.length < n) {
    const {value, done} = await reader.read();
    if (done) break;
    buf += value;
    for (let i = buf.indexOf('\n\n'); i >= 0; i = buf.indexOf('\n\n')) {
      const block = buf.slice(0, i);
      buf = buf.slice(i + 2);
      assert.match(block, /^data: \[.*\]$/s, 'one data line per batch');
      got.push(...JSON.parse(block.slice('data: '.length)));
    }
  }
  await reader.cancel();
  return got;
}

test('events emitted before shell:ready are held, then delivered in order', async () => {
  await withHost(async ({host}) => {
    const h = await host();
    await h.emit('early:one', 1);
    const stream = await h.fetch('/__kestovan_bridge/events');
    assert.equal(stream.status, 200);
    assert.match(stream.headers.get('content-type'), /^text\/event-stream/);
    await h.emit('early:two', 'two', {k: ['<&>']});
    const reading = readEvents(stream, 4);
    assert.deepEqual(await h.call('shell:ready'), {status: 200, text: 'null'});
    await h.emit('late:three');
    await h.emit('late:four', null, true);
    assert.deepEqual(await reading, [
      ['early:one', 1],
      ['early:two', 'two', {k: ['<&>']}],
      ['late:three'],
      ['late:four', null, true],
    ]);
  });
});

test('a page reading the stream gets every event in order', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    // A stream of the page's own, beside the front end's.
    await b.page.evaluate(async (token) => {
      window.__got = [];
      const r =
          await fetch('/__kestovan_bridge/events', {headers: {Authorization: `Bearer ${token}`}});
      const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
      (async () => {
        let buf = '';
        for (;;) {
          const {value, done} = await reader.read();
          if (done) return;
          buf += value;
          for (let i = buf.indexOf('\n\n'); i >= 0; i = buf.indexOf('\n\n')) {
            window.__got.push(...JSON.parse(buf.slice('data: '.length, i)));
            buf = buf.slice(i + 2);
          }
        }
      })();
    }, h.token);
    // One after the other, then many at once: the page sees them in the order the host queued
    // them.
    const n = 100;
    for (let i = 0; i < n / 2; i++) await h.emit('test:tick', i, `text ${i}`);
    await Promise.all(Array.from({length: n / 2}, (_, i) => h.emit('test:tick', n / 2 + i, 'x')));
    await b.page.waitForFunction((n) => window.__got.length >= n, n);
    const got = await b.page.evaluate(() => window.__got);
    assert.equal(got.length, n);
    assert.deepEqual(
        got.slice(0, n / 2), Array.from({length: n / 2}, (_, i) => ['test:tick', i, `text ${i}`]));
    const emitted = (await h.state()).events.filter((e) => e[0] === 'test:tick');
    assert.deepEqual(got, emitted);
  });
});
