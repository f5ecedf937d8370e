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
    const before = await h.state();
    for (const [body, want] of cases) {
      const got = await b.page.evaluate(
          (body) =>
              window.__testCall(body).then((v) => ({value: v}), (e) => ({message: e.message})),
          body);
      assert.deepEqual(got, {message: want}, `call ${JSON.stringify(body)}`);
    }
    assert.deepEqual(await h.state(), before, 'a bad call changed the window');
    assert.equal(fs.existsSync(path.join(ws.state, 'desktop-window.json')), false);
  });
});

test('calls and streams without the right token are refused with 401', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const wrong = `Bearer ${h.token.replace(/^./, (c) => (c === '0' ? '1' : '0'))}`;
    const statuses = await b.page.evaluate(async ({wrong}) => {
      const post = (auth) =>
          fetch('/__kestovan_bridge/call', {
            method: 'POST',
            headers: {'Content-Type': 'application/json', ...(auth ? {Authorization: auth} : {})},
            body: JSON.stringify({op: 'Platform', args: []}),
          }).then((r) => r.status);
      const events = (auth) => fetch('/__kestovan_bridge/events', {
                                 headers: auth ? {Authorization: auth} : {}
                               }).then((r) => r.status);
      return {
        callNone: await post(null),
        callWrong: await post(wrong),
        callShort: await post(wrong.slice(0, -1)),
        eventsNone: await events(null),
        eventsWrong: await events(wrong),
      };
    }, {wrong});
    assert.deepEqual(
        statuses,
        {callNone: 401, callWrong: 401, callShort: 401, eventsNone: 401, eventsWrong: 401});
    // The test routes want it too.
    assert.equal((await h.fetch('/__kestovan_testhost/state', {token: null})).status, 401);
    // A call without the token ran nothing: no operation beyond the page's own.
    assert.ok(!(await h.state()).operations.includes('Minimise'));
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
