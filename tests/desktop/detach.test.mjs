// Tabs closed while their runtime still works: the runtime goes on in the background, detached
// from any tab, and a tab that opens its session again takes that runtime over instead of
// building a second one. A streamed answer finishes into the session file after its tab is gone,
// and an approval the closed tab was waiting on shows again in the new tab and can be answered.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {askToMakeFile, eventually, openPage, pageCall, withHost} from './harness.mjs';

// What a session holds on disk: its transcript and the event log beside it (the messages saved
// since the transcript was last written whole).
function sessionText(sessionPath) {
  const log = `${sessionPath.replace(/\.jsonl$/, '')}.events.jsonl`;
  return [sessionPath, log]
      .map((f) => (fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : ''))
      .join('\n');
}

const listTabs = async (h) => JSON.parse((await h.call('ListTabs')).text);

// Calls a bound operation of the host that must succeed: its result.
async function ok(h, op, ...args) {
  const r = await h.call(op, ...args);
  assert.equal(r.status, 200, `${op}: ${r.text}`);
  return r.text === '' ? null : JSON.parse(r.text);
}

// The listed tab of that id once check(tab) holds.
const tabWhen = (h, id, check, what) => eventually(async () => {
  const tab = (await listTabs(h)).find((t) => t.id === id);
  return tab && check(tab) ? tab : null;
}, what);

const readyTab = (h, id) =>
    tabWhen(h, id, (t) => t.ready && t.runtime.phase === 'ready', `tab ${id} to be ready`);

// A second tab, on the test's git workspace, beside the restored global one (so that either may
// be closed): its listed view once ready.
async function openProjectTab(h, ws) {
  await eventually(async () => (await listTabs(h))[0]?.ready, 'the restored tab to be ready');
  const opened = await ok(h, 'OpenProjectTab', ws.work, '');
  assert.equal((await listTabs(h)).length, 2);
  return await readyTab(h, opened.id);
}

// Opens the session of a closed tab again, as the project tree does: the new tab's id.
async function reopen(call, closed) {
  const meta = await call(
      'OpenTopicSession', closed.scope, closed.workspaceRoot, closed.topicId, closed.sessionPath);
  assert.ok(meta.id, JSON.stringify(meta));
  assert.notEqual(meta.id, closed.id);
  assert.equal(meta.sessionPath, closed.sessionPath);
  return meta.id;
}

test('a tab closed mid-answer leaves the answer running into its session', async () => {
  // The answer pauses long enough for the tab to be closed in the middle of it.
  const script =
      chatScript(reply.text('the second half.', [{text: 'The first half, '}, {delay_ms: 3000}]));
  await withHost(async ({ws, host, vendor}) => {
    const v = await vendor(script);
    const h = await host();
    const tab = await openProjectTab(h, ws);

    await ok(h, 'SubmitToTab', tab.id, 'tell me');
    await eventually(() => v.chatRequests().length === 1, 'the vendor to be asked');
    const running = await tabWhen(h, tab.id, (t) => t.running, 'the turn to run');
    await ok(h, 'CloseTab', tab.id);
    const left = await listTabs(h);
    assert.equal(left.length, 1);
    assert.notEqual(left[0].id, tab.id);
    assert.ok(left[0].active, 'the remaining tab is active');
    // Closed before the answer was complete: what follows comes from the detached runtime.
    assert.doesNotMatch(sessionText(tab.sessionPath), /the second half/);

    await eventually(
        () => sessionText(tab.sessionPath).includes('The first half, the second half.'),
        'the whole answer in the session');
    assert.equal(v.chatRequests().length, 1);

    // Opened again, the session gets the runtime that answered: announced ready (the page lists
    // the tabs again on that event) with the same epoch, which a controller built for the tab
    // would have replaced, and not first blocked by the runtime's lease.
    const again = await reopen((...a) => ok(h, ...a), tab);
    await h.waitForState(
        (st) => st.events.some((e) => e[0] === 'agent:ready' && e[1] === again),
        'the reopened tab to be announced');
    const reopened = (await listTabs(h)).find((t) => t.id === again);
    assert.deepEqual(
        [reopened.ready, reopened.runtime, reopened.startupErr],
        [true, {phase: 'ready', epoch: running.runtime.epoch}, undefined]);
    assert.equal(reopened.sessionPath, tab.sessionPath);
    assert.ok(reopened.active);
    assert.deepEqual((await listTabs(h)).map((t) => t.id).sort(), [left[0].id, again].sort());
    assert.equal(v.chatRequests().length, 1, 'reopening asked the vendor nothing');
  });
});

test('an approval waiting in a closed tab shows again in the tab that reopens it', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    const v = await askToMakeFile(ws, vendor);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tab = await openProjectTab(h, ws);
    const made = path.join(ws.work, 'made-by-agent');

    // The page shows the project tab, now active; its turn waits on the approval.
    await page.waitForSelector(
        `.conversation[data-tab-id="${tab.id}"] .runtime-line[data-phase="ready"]`);
    await page.fill('.composer-input', 'make the file');
    await page.press('.composer-input', 'Enter');
    const card = page.locator('.card-approval');
    await card.waitFor();
    await tabWhen(h, tab.id, (t) => t.pendingPrompt, 'the prompt to be pending');

    // Its button closes the tab: the turn stays, waiting, in the background.
    await page.click(`.tab[data-tab-id="${tab.id}"] .tab-close`);
    await eventually(async () => (await listTabs(h)).length === 1, 'the tab to close');
    await page.waitForSelector(`.tab[data-tab-id="${tab.id}"]`, {state: 'detached'});
    assert.equal(await card.count(), 0);
    assert.equal(fs.existsSync(made), false);

    const again = await reopen((...a) => pageCall(page, ...a), tab);
    const shown = page.locator(`.conversation[data-tab-id="${again}"] .card-approval`);
    await shown.waitFor();
    assert.equal(await shown.locator('.card-subject').textContent(), 'touch made-by-agent');
    assert.equal(fs.existsSync(made), false, 'nothing ran before the answer');

    await shown.locator('button[data-answer="once"]').click();
    await page.waitForSelector('.msg-assistant >> text=Made it.');
    assert.equal(await card.count(), 0);
    assert.equal(fs.existsSync(made), true, 'the command ran in the workspace');
    // One turn from the start: the model was asked for the tool call and then given its result.
    const chats = v.chatRequests();
    assert.equal(chats.length, 2);
    assert.deepEqual(
        chats[1].json.messages.filter((m) => m.role === 'tool').map((m) => m.tool_call_id), ['c1']);
  });
});
