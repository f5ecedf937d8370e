// The page on the test host: it loads and reports ready (the window is shown at DOM ready), its
// calls reach the App's operations, bad calls fail with the bridge's own texts and change
// nothing, calls without the token are refused, and the page's policy blocks inline script.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {openPage, withHost} from './harness.mjs';

test('the page reports ready, the window is shown, and Platform answers "linux"', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const before = await h.state();
    assert.equal(before.visible, false, 'the window starts hidden');
    const b = await browser();
    await openPage(h, b);
    const s = await h.state();
    assert.ok(s.operations.includes('shell:ready'));
    const ready = s.operations.indexOf('shell:ready');
    assert.ok(s.operations.indexOf('Show') > ready, `Show after shell:ready: ${s.operations}`);
    // The page took the token out of its address.
    assert.equal(new URL(b.page.url()).hash, '');
    assert.equal(
        await b.page.evaluate(() => window.__testCall({op: 'Platform', args: []})), 'linux');
    // "args" may be left out.
    assert.equal(await b.page.evaluate(() => window.__testCall({op: 'Platform'})), 'linux');
  });
});

test('bad calls fail with the bridge texts and change nothing', async () => {
  await withHost(async ({ws, host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const cases = [
      ['not json', 'bridge: malformed call'],
      ['[1, 2]', 'bridge: malformed call'],
      [{args: []}, 'bridge: malformed call'],
      [{op: 7, args: []}, 'bridge: malformed call'],
      [{op: 'Platform', args: {}}, 'bridge: malformed call'],
      [{op: 'NoSuchOperation', args: []}, 'bridge: unknown operation "NoSuchOperation"'],
      [{op: 'Platform', args: [1]}, 'bridge: Platform: want 0 arguments, got 1'],
      [
        {op: 'SaveWindowState', args: [1300, 800]},
        'bridge: SaveWindowState: want 5 arguments, got 2'
      ],
      [
        {op: 'SaveWindowState', args: [1300, '800', 0, 0, false]},
        'bridge: SaveWindowState: argument 2: want integer'
      ],
      [
        {op: 'SaveWindowState', args: [1300, 800, 0, 0, 'no']},
        'bridge: SaveWindowState: argument 5: want boolean'
      ],
      [
        {op: 'SetDesktopZoomFactor', args: ['big']},
        'bridge: SetDesktopZoomFactor: argument 1: want number'
      ],
      [
        {op: 'shell:resize', args: ['middle']},
        'bridge: shell:resize: argument 1: want one of n, ne, e, se, s, sw, w, nw'
      ],
      [{op: 'shell:drag', args: [1]}, 'bridge: shell:drag: want 0 arguments, got 1'],
      [{op: 'shell:nothing', args: []}, 'bridge: unknown operation "shell:nothing"'],
    ];
    // The window and what was done to it; the events the App emits meanwhile are its own.
    const windowOf = ({events, ...rest}) => rest;
    const before = windowOf(await h.state());
    for (const [body, want] of cases) {
      const got = await b.page.evaluate(
          (body) =>
              window.__testCall(body).then((v) => ({value: v}), (e) => ({message: e.message})),
          body);
      assert.deepEqual(got, {message: want}, `call ${JSON.stringify(body)}`);
    }
    assert.deepEqual(windowOf(await h.state()), before, 'a bad call changed the window');
    assert.equal(fs.existsSync(path.join(ws.state, 'desktop-window.json')), false);
  });
});

test('calls and streams without the right token are refused with 401', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const flipped = h.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    const wrongTokens = {
      wrong: flipped,
      short: h.token.slice(0, -1),
      long: `${h.token}0`,
      empty: '',
    };
    // Each refused call asks for an operation that would be recorded had it run.
    const statuses = await b.page.evaluate(async (wrongTokens) => {
      const post = (auth) =>
          fetch('/__kestovan_bridge/call', {
            method: 'POST',
            headers: {'Content-Type': 'application/json', ...(auth ? {Authorization: auth} : {})},
            body: JSON.stringify({op: 'MinimiseMainWindow', args: []}),
          }).then((r) => r.status);
      const events = (auth) => fetch('/__kestovan_bridge/events', {
                                 headers: auth ? {Authorization: auth} : {}
                               }).then((r) => r.status);
      const out = {callNone: await post(null), eventsNone: await events(null)};
      for (const [name, token] of Object.entries(wrongTokens)) {
        out[`call ${name}`] = await post(`Bearer ${token}`);
        out[`events ${name}`] = await events(`Bearer ${token}`);
      }
      return out;
    }, wrongTokens);
    const want = {callNone: 401, eventsNone: 401};
    for (const name of Object.keys(wrongTokens)) {
      want[`call ${name}`] = 401;
      want[`events ${name}`] = 401;
    }
    assert.deepEqual(statuses, want);
    // The test routes want it too.
    assert.equal((await h.fetch('/__kestovan_testhost/state', {token: null})).status, 401);
    // A call without the right token ran nothing.
    const s = await h.state();
    assert.ok(!s.operations.includes('Minimise'), `operations: ${s.operations}`);
    assert.equal(s.minimised, false);
  });
});

test('the window operations of the page are recorded in order', async () => {
  await withHost(async ({ws, host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const results = await b.page.evaluate(async () => {
      const c = (op, ...args) => window.__testCall({op, args});
      const out = [];
      out.push(await c('IsMainWindowMaximised'));
      await c('ToggleMaximiseMainWindow');
      out.push(await c('IsMainWindowMaximised'));
      await c('MinimiseMainWindow');
      await c('shell:drag');
      await c('shell:resize', 'se');
      out.push(await c('SaveWindowState', 1300, 800, 10, -20, false));
      out.push(typeof await c('GetDesktopZoomFactor'));
      return out;
    });
    assert.deepEqual(results, [false, true, null, 'number']);
    const s = await h.state();
    const ops = s.operations;
    const tail = ops.slice(ops.indexOf('ToggleMaximise'));
    assert.deepEqual(tail, ['ToggleMaximise', 'Minimise', 'shell:drag', 'shell:resize se']);
    assert.equal(s.maximised, true);
    assert.equal(s.minimised, true);
    // Saved compactly, in the state folder.
    const text = fs.readFileSync(path.join(ws.state, 'desktop-window.json'), 'utf8');
    assert.equal(text.trimEnd(), '{"width":1300,"height":800,"x":10,"y":-20,"maximised":false}');
  });
});

test('the page policy blocks inline script', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const r = await b.page.evaluate(
        () => new Promise((resolve) => {
          document.addEventListener('securitypolicyviolation', (e) => {
            resolve({blocked: e.violatedDirective, ran: window.__inlineRan === true});
          }, {once: true});
          const s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true;';
          document.head.appendChild(s);
          // An inline script runs during appendChild: one that ran means no violation will come.
          if (window.__inlineRan === true) resolve({blocked: null, ran: true});
        }));
    assert.deepEqual(r, {blocked: 'script-src-elem', ran: false});
    assert.equal(await b.page.evaluate(() => window.__inlineRan), undefined);
    // The index's header carries the same policy as its meta element.
    const index = await h.fetch('/', {token: null});
    const policy = index.headers.get('content-security-policy');
    assert.match(policy, /script-src 'self'/);
    assert.ok((await index.text()).includes(policy), 'the meta policy differs from the header');
  });
});

test('the title bar of the page minimises and closes the window', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    await b.page.click('[data-window-action="minimise"]');
    const s = await h.waitForState((s) => s.minimised, 'the window to be minimised');
    assert.ok(s.operations.includes('Minimise'), `operations: ${s.operations}`);
    const exited = h.exited();
    await b.page.click('[data-window-action="close"]');
    await exited;
  });
});

test('a path whose escapes decode to a NUL is refused with 400', async () => {
  await withHost(async ({host}) => {
    const h = await host();
    for (const p of ['/%00', '/index.html%00.png', '/assets/%00']) {
      assert.equal((await h.fetch(p, {token: null})).status, 400, p);
    }
    assert.equal((await h.fetch('/', {token: null})).status, 200);
  });
});
