// Events reach the page in the order emitted, in batches of the event stream; those emitted
// before the page is ready are held and delivered after "shell:ready".
import assert from 'node:assert/strict';
import test from 'node:test';

import {eventually, openPage, recordEvents, withHost} from './harness.mjs';

// Events the application itself emits, as opposed to those a test has the host emit.
const appEvent = (name) => /^(agent|runtime|project-tree|session):/.test(name);

// Reads the event stream of response r until n events came: resolves with their batches. The
// host's comments (": " lines, sent to notice a client that went away) are skipped.
async function readBatches(r, n) {
  const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
  const batches = [];
  let got = 0;
  let buf = '';
  while (got < n) {
    const {value, done} = await reader.read();
    if (done) break;
    buf += value;
    for (let i = buf.indexOf('\n\n'); i >= 0; i = buf.indexOf('\n\n')) {
      const block = buf.slice(0, i);
      buf = buf.slice(i + 2);
      if (block.startsWith(':')) continue;
      assert.match(block, /^data: \[.*\]$/s, 'one data line per batch');
      // The application's own events (its tabs starting and their notices) come and go
      // between these; only the test's own are counted.
      const batch = JSON.parse(block.slice('data: '.length)).filter(([name]) => !appEvent(name));
      if (batch.length === 0) continue;
      batches.push(batch);
      got += batch.length;
    }
  }
  await reader.cancel();
  return batches;
}

test('events emitted before shell:ready are held, then delivered in order', async () => {
  await withHost(async ({host}) => {
    const h = await host();
    await h.emit('early:one', 1);
    const stream = await h.fetch('/__kestovan_bridge/events');
    assert.equal(stream.status, 200);
    assert.match(stream.headers.get('content-type'), /^text\/event-stream/);
    await h.emit('early:two', 'two', {k: ['<&>']});
    const reading = readBatches(stream, 4);
    assert.deepEqual(await h.call('shell:ready'), {status: 200, text: 'null'});
    await h.emit('late:three');
    await h.emit('late:four', null, true);
    const batches = await reading;
    // The held events go out together, as the first batch after shell:ready.
    assert.deepEqual(batches[0], [['early:one', 1], ['early:two', 'two', {k: ['<&>']}]]);
    assert.deepEqual(batches.slice(1).flat(), [['late:three'], ['late:four', null, true]]);
  });
});

test('a page reading the stream gets every event in order', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const recorded = await recordEvents(b.page, h.token, ['test:tick']);
    // One after the other, then many at once: the page sees them in the order the host queued
    // them.
    const n = 100;
    for (let i = 0; i < n / 2; i++) await h.emit('test:tick', i, `text ${i}`);
    await Promise.all(Array.from({length: n / 2}, (_, i) => h.emit('test:tick', n / 2 + i, 'x')));
    const got = await eventually(async () => {
      const events = await recorded();
      return events.length >= n ? events : null;
    }, `${n} events`);
    assert.equal(got.length, n);
    assert.deepEqual(
        got.slice(0, n / 2), Array.from({length: n / 2}, (_, i) => ['test:tick', i, `text ${i}`]));
    const emitted = (await h.state()).events.filter((e) => e[0] === 'test:tick');
    assert.deepEqual(got, emitted);
  });
});

test('a HEAD of the event stream takes no held events', async () => {
  await withHost(async ({host}) => {
    const h = await host();
    assert.deepEqual(await h.call('shell:ready'), {status: 200, text: 'null'});
    // Ready, but no stream open: the event is held.
    await h.emit('held:one', 1);
    const head = await h.fetch('/__kestovan_bridge/events', {method: 'HEAD'});
    assert.equal(head.status, 200);
    assert.match(head.headers.get('content-type'), /^text\/event-stream/);
    assert.equal((await h.state()).streams, 0);
    const stream = await h.fetch('/__kestovan_bridge/events');
    assert.deepEqual(await readBatches(stream, 1), [[['held:one', 1]]]);
  });
});

test('events sent to a stream whose client went away are held for the next one', async () => {
  await withHost(async ({host}) => {
    const h = await host();
    assert.deepEqual(await h.call('shell:ready'), {status: 200, text: 'null'});
    const gone = new AbortController();
    const first = await h.fetch('/__kestovan_bridge/events', {signal: gone.signal});
    assert.equal(first.status, 200);
    await h.waitForState((s) => s.streams === 1, 'the stream to open');
    gone.abort();
    // Emitted while the host still counts the stream as open: queued for it, never written.
    await h.emit('lost:one', 1);
    await h.emit('lost:two', 2);
    // The host notices the client is gone (its worker is freed) and holds the events again.
    await h.waitForState((s) => s.streams === 0, 'the dead stream to end');
    await h.emit('after:three', 3);
    const next = await h.fetch('/__kestovan_bridge/events');
    const batches = await readBatches(next, 3);
    assert.deepEqual(batches.flat(), [['lost:one', 1], ['lost:two', 2], ['after:three', 3]]);
  });
});
