// The status bar and the composer's catalogue on the test host: the balance read from the
// provider's balance address (a route of the scripted vendor), the bar's look, the commands
// with the built-in rows first, and the slash menu completing arguments after non-ASCII text.
import assert from 'node:assert/strict';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {
  assertLooksLike, eventually, openPage, pageCall, runTurn, tabShowing, withHost,
} from './harness.mjs';

const builtins = [
  'new', 'clear', 'compact', 'model', 'provider', 'effort', 'memory', 'migrate', 'goal',
  'remember', 'mcp', 'hooks', 'plugins', 'theme', 'skill', 'reload-cmd',
];

// The vendor's balance reply: two currencies, the yuan one first.
const balanceBody = {
  is_available: true,
  balance_infos: [
    {currency: 'CNY', total_balance: '36.00', granted_balance: '0.00', topped_up_balance: '36.00'},
    {currency: 'USD', total_balance: '5.00', granted_balance: '0.00', topped_up_balance: '5.00'},
  ],
};

test('the status bar shows the balance from the vendor and looks as it should', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    const v = await vendor({
      ...chatScript({
        chat: [{text: 'Counted.'}, {finish: 'stop', usage: {prompt: 9000, completion: 600}},
          {done: true}],
      }),
      '/user/balance': [{json: balanceBody, times: 50}],
    });
    // The local provider's table is the last of the file: these keys are its own.
    ws.appendConfig(
        `balance_url = "http://127.0.0.1:${v.port}/user/balance"\ncontext_window = 128000\n`);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);

    // The entry of the display currency (dollars for this home's English locale).
    assert.deepEqual(await pageCall(page, 'Balance'), {available: true, display: '$5.00'});
    assert.deepEqual(await pageCall(page, 'BalanceForTab', tabId), await pageCall(page, 'Balance'));
    const asked = v.requests().filter((r) => r.path === '/user/balance');
    assert.ok(asked.length >= 2);
    assert.deepEqual([...new Set(asked.map((r) => r.method))], ['GET']);
    await page.waitForSelector('.statusbar .status-balance >> text=$5.00');

    // A turn's usage shows as the context in use.
    await runTurn(page, 'count', 'Counted.');
    const ctx = await pageCall(page, 'ContextUsage');
    assert.equal(ctx.window, 128000);
    assert.ok(ctx.used > 0);
    const bar = page.locator('.statusbar');
    const shown = await eventually(async () => {
      const text = await bar.locator('.status-context').textContent();
      return / \/ 128/.test(text) ? text : null;
    }, 'the context window in the bar');
    assert.match(shown, /^\S+ \/ 128\S* · \d+%$/);
    assertLooksLike(ws, await bar.screenshot({animations: 'disabled'}), 'status-bar');
  });
});

test('a failing balance address shows no balance and reports the status', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    const v = await vendor({'/user/balance': [{json: {error: 'no'}, status: 401, times: 50}]});
    ws.appendConfig(`balance_url = "http://127.0.0.1:${v.port}/user/balance"\n`);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    const got = await pageCall(page, 'Balance');
    assert.equal(got.available, false);
    assert.equal(got.display, '');
    assert.match(got.err, /^balance: status 401/);
    assert.doesNotMatch(got.err, /test-key/);
    assert.equal(await page.locator('.statusbar .status-balance').count(), 0);
  });
});

// The page of a host whose vendor answers nothing, once its tab is ready.
async function idlePage({host, browser, vendor}) {
  await vendor(chatScript());
  const h = await host();
  const b = await browser();
  await openPage(h, b);
  await tabShowing(b.page);
  return b.page;
}

test('the commands list the built-in rows first and the slash menu completes them', async () => {
  await withHost(async (setup) => {
    const page = await idlePage(setup);

    const rows = await pageCall(page, 'Commands');
    assert.deepEqual(
        rows.slice(0, 16).map((r) => [r.name, r.kind]), builtins.map((n) => [n, 'builtin']));
    assert.ok(rows.slice(16).every((r) => r.kind !== 'builtin'), JSON.stringify(rows.slice(16)));
    for (const r of rows.slice(0, 16)) assert.ok(r.description, r.name);

    // "/" lists the commands; a prefix narrows them, and choosing one completes its name.
    const box = page.locator('.composer-input');
    await box.fill('/');
    await page.waitForSelector('.slash-menu[data-menu="commands"]');
    const shown = await page.locator('.slash-item').evaluateAll(
        (els) => els.map((el) => el.dataset.command));
    assert.deepEqual(shown.slice(0, 4), ['new', 'clear', 'compact', 'model']);
    await box.fill('/rel');
    await page.waitForSelector('.slash-item[data-command="reload-cmd"]');
    assert.equal(await page.locator('.slash-item').count(), 1);
    await box.press('Enter');
    await eventually(async () => (await box.inputValue()) === '/reload-cmd ', 'the command name');
  });
});

test('the slash menu replaces the typed word after non-ASCII text', async () => {
  await withHost(async (setup) => {
    const page = await idlePage(setup);
    const box = page.locator('.composer-input');
    const cases = [
      // [text before the cursor, text after it, the item chosen, the text before the cursor
      // then]
      ['/mcp add 名前 --h', '', '--http ', '/mcp add 名前 --http '],
      ['/mcp add 😀ü --s', ' tail', '--sse ', '/mcp add 😀ü --sse '],
      ['/mcp add Ärger --', '', '--env ', '/mcp add Ärger --env '],
    ];
    for (const [before, after, insert, head] of cases) {
      const want = head + after;
      await box.fill('');
      await page.waitForSelector('.slash-menu', {state: 'detached'});
      await box.fill(before + after);
      // The cursor goes where the typed word ends; the menu follows the arrow keys.
      await box.evaluate((el, at) => el.setSelectionRange(at, at), before.length);
      await box.press('ArrowLeft');
      await box.press('ArrowRight');
      // The menu of the text before the cursor: one answered for an earlier cursor refuses the
      // choice (its completion is of other text).
      const menu = page.locator('.slash-menu[data-menu="args"]')
                       .and(page.locator(`[data-input=${JSON.stringify(before)}]`));
      const item = menu.locator(`.slash-item[data-insert="${insert}"]`);
      await item.waitFor();
      await item.dispatchEvent('mousedown');
      await eventually(async () => (await box.inputValue()) === want,
                       `${JSON.stringify(want)} (have ${JSON.stringify(await box.inputValue())})`);
      const at = await box.evaluate((el) => el.selectionStart);
      assert.equal(at, head.length, before);
    }
  });
});
