// The conversation view's saved history on the test host: a 130-turn transcript written before the
// host starts and restored into the "Global" tab, shown newest page first (60 user turns a page)
// with its tool cards, steer and cancelled-turn notices, the texts recorded in ".display.json" and
// a planner turn of ".planner-display.json"; older pages load as the reader scrolls to the top;
// and a turn run after the history loaded shows once when the newest page comes back.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {assertLooksLike, eventually, openPage, pageCall, runTurn, tabShowing, withHost} from './harness.mjs';

const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

// The stored form of guidance given while a turn runs.
const STEER_WRAPPER =
    '[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as ' +
    'additional guidance for the current task after completing the current step.]';

const TURNS = 130;
// Fixed times: nothing on screen may depend on when the test runs.
const T0 = Date.UTC(2025, 0, 6, 9, 0, 0);

// The turns with more than a question and an answer, by turn number.
const TODO_TURN = 40;
const PLANNER_TURN = 50;
const EDIT_TURN = 120;
const STEER_TURN = 121;
const CANCELLED_TURN = 122;
const DISPLAY_TURN = 125;

const STORED_DISPLAY_TURN = 'Please explain, step by step, why the release build fails on CI.';
const TYPED_DISPLAY_TURN = 'why does the release build fail?';
const PLANNER_TEXT = 'Plan the release';
const PLANNED = 'Planner: tag, build, publish.';

const userText = (i) => {
  if (i === DISPLAY_TURN) return STORED_DISPLAY_TURN;
  if (i === PLANNER_TURN) return PLANNER_TEXT;
  return `Question ${i}`;
};

// An assistant message that makes one tool call, and the call's result.
const calls = (id, name, args) =>
    ({role: 'assistant', content: '', tool_calls: [{id, name, arguments: JSON.stringify(args)}]});
const result = (id, name, content) => ({role: 'tool', content, tool_call_id: id, name});

// The transcript lines of the saved session: a system message, then the turns in order.
function transcript() {
  const lines = [{role: 'system', content: 'You are a test agent.'}];
  for (let i = 0; i < TURNS; i++) {
    const at = T0 + i * 60_000;
    lines.push({role: 'user', content: userText(i), createdAt: at});
    const answer = {role: 'assistant', content: `Answer ${i}.`, createdAt: at + 1000};
    switch (i) {
      case TODO_TURN:
        lines.push(
            calls('t1', 'todo_write', {
              todos: [
                {content: 'Write the parser', status: 'in_progress'},
                {content: 'Test the parser', status: 'pending'},
              ],
            }),
            result('t1', 'todo_write', 'Todo list updated.'),
            calls('s1', 'complete_step', {step: 'Write the parser'}),
            result('s1', 'complete_step', 'Step completed.'), answer);
        break;
      case PLANNER_TURN:
        // The planner's answer is kept only in the side file.
        break;
      case EDIT_TURN:
        lines.push(
            calls('e1', 'edit_file', {
              path: 'src/parse.c',
              old_string: 'one\ntwo\nthree',
              new_string: 'one\ntwo\nthree\nfour\nfive',
            }),
            result('e1', 'edit_file', 'Edited src/parse.c.'),
            calls('b1', 'bash', {command: 'make -s'}), result('b1', 'bash', ' \n\t\n'), answer);
        break;
      case STEER_TURN:
        lines.push(
            calls('b2', 'bash', {command: 'make test'}),
            result('b2', 'bash', 'all 12 tests passed'),
            {role: 'user', content: `${STEER_WRAPPER}\nonly the unit tests`, createdAt: at + 500},
            answer);
        break;
      case CANCELLED_TURN:
        // What is kept of a turn the user stopped: its partial output, local to the display.
        lines.push({
          role: 'assistant',
          content: 'Started rewriting the docs',
          createdAt: at + 1000,
          local_only: true,
          interrupted_turn: {pending: true, dropped_partial_text: true},
        });
        break;
      default:
        lines.push(answer);
    }
  }
  return lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
}

// Writes the session, its two side files and the tab list that restores it into the one tab of
// the home (in the session folder of the "Global" workspace). Returns the transcript's path.
function saveSession(ws, tabId) {
  const workspace = path.join(ws.home, 'global-workspace');
  fs.mkdirSync(workspace, {recursive: true});
  const dir = path.join(ws.state, 'projects', workspace.replaceAll('/', '-'), 'sessions');
  fs.mkdirSync(dir, {recursive: true});
  const name = '20250106-090000.000000000-m1.jsonl';
  const sessionPath = path.join(dir, name);
  fs.writeFileSync(sessionPath, transcript());
  fs.writeFileSync(
      path.join(dir, '.display.json'),
      JSON.stringify({[name]: {[sha256(STORED_DISPLAY_TURN)]: TYPED_DISPLAY_TURN}}));
  fs.writeFileSync(path.join(dir, '.planner-display.json'), JSON.stringify({
    [name]: [{
      userHash: sha256(PLANNER_TEXT),
      messages: [{role: 'assistant', content: PLANNED}],
    }],
  }));
  fs.writeFileSync(path.join(ws.home, 'desktop-tabs.json'), JSON.stringify({
    tabs: [{
      id: tabId,
      scope: 'global',
      workspaceRoot: workspace,
      topicId: '',
      sessionPath,
      model: 'local/m1',
    }],
    activeTab: tabId,
  }));
  return sessionPath;
}

// The transcript's scroll position set as a reader's scroll would leave it.
const scrollTranscript = (page, top) => page.evaluate((top) => {
  const el = document.querySelector('.transcript');
  el.scrollTop = top;
  el.dispatchEvent(new Event('scroll'));
}, top);

const historyStart = (page) => page.getAttribute('.history', 'data-history-turn-start');

async function waitForStart(page, start) {
  await page.waitForSelector(`.history[data-history-turn-start="${start}"]`);
  await page.waitForSelector('.history-loading', {state: 'detached'});
}

// The shown user texts, in order.
const userTexts = (page) =>
    page.locator('.transcript .msg-user').evaluateAll((els) => els.map((e) => e.textContent));

const card = (page, id) => page.locator(`.history [data-tool-card="${id}"]`);

test('the saved history shows its newest page and loads older pages at the top', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    const v = await vendor(chatScript(reply.text('Done after the history.')));
    // A second model, for the switch that rebuilds the runtime at the end.
    ws.appendConfig(
        '\n[[providers]]\nname = "other"\nkind = "openai"\n' +
        `base_url = "http://127.0.0.1:${v.port}/v1"\nmodel = "m2"\napi_key = "test-key"\n` +
        '\n[desktop]\ntelemetry = false\n');
    const tabId = 'tab_0123456789abcdef0123456789abcdef';
    const sessionPath = saveSession(ws, tabId);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    assert.equal(await tabShowing(page), tabId);
    const [listed] = await pageCall(page, 'ListTabs');
    assert.equal(listed.sessionPath, sessionPath);

    // The newest page: turns 70 to 129, with an older page to load.
    await waitForStart(page, 70);
    const newest = await userTexts(page);
    assert.equal(newest.length, 60);
    assert.equal(newest[0], 'Question 70');
    assert.equal(newest.at(-1), 'Question 129');
    assert.equal(await page.locator('.history-older').textContent(), 'Load earlier messages');

    // The edit's and the silent command's summaries; a successful result shows no output.
    assert.equal(await card(page, 'e1').locator('.tool-summary').textContent(), '3 -> 5 lines');
    assert.equal(await card(page, 'e1').locator('.tool-subject').textContent(), 'src/parse.c');
    assert.equal(await card(page, 'b1').locator('.tool-summary').textContent(), 'no output');
    assert.equal(await card(page, 'b1').getAttribute('data-status'), 'done');
    assert.equal(await card(page, 'b1').locator('.tool-result').count(), 0);
    // The guidance shows as a notice, never as a turn of its own.
    assert.equal(await page.locator('.history .line-steer').textContent(), '↪ only the unit tests');
    assert.ok(!newest.some((t) => t.includes('Mid-turn steer')), JSON.stringify(newest));
    // The stopped turn: its partial output and the notice.
    await page.waitForSelector('.history .msg-assistant >> text=Started rewriting the docs');
    const cancelled = page.locator('.history [data-code="cancelled_turn_display"]');
    assert.equal(await cancelled.count(), 1);
    assert.match(await cancelled.textContent(), /^This turn was interrupted\./);
    // The text as it was typed, not as it was stored.
    assert.equal(newest[DISPLAY_TURN - 70], TYPED_DISPLAY_TURN);

    // An unknown tab has no history.
    assert.deepEqual(
        await pageCall(page, 'HistoryPageForTab', 'tab_unknown', 0, 60),
        {messages: [], startTurn: 0, endTurn: 0, totalTurns: 0, hasOlder: false});

    // At the top, the page before: turns 10 to 69, put above without moving what the reader saw.
    await scrollTranscript(page, 0);
    await waitForStart(page, 10);
    const two = await userTexts(page);
    assert.equal(two.length, 120);
    assert.deepEqual([two[0], two[59], two[60]], ['Question 10', 'Question 69', 'Question 70']);
    assert.ok(await page.evaluate(() => document.querySelector('.transcript').scrollTop) > 48);
    // The todo list as the later step completion left it, and the planner's turn.
    const todo = card(page, 't1').locator('.todo-list li');
    assert.deepEqual(
        await todo.evaluateAll((els) => els.map((e) => [e.dataset.status, e.textContent])), [
          ['completed', '✓Write the parser'],
          ['in_progress', '▸Test the parser'],
        ]);
    const planned = page.locator('.history .msg-assistant', {hasText: PLANNED});
    assert.equal(await planned.count(), 1);
    assert.equal(await page.locator('.history .msg-assistant >> text=Answer 50.').count(), 0);
    // The screenshot from the todo turn on (well below the top: nothing more loads).
    await page.locator('.history .msg-user', {hasText: `Question ${TODO_TURN - 1}`})
        .evaluate((el) => el.scrollIntoView({block: 'start'}));
    assert.equal(await historyStart(page), '10');
    assertLooksLike(
        ws, await page.locator('.transcript').screenshot({animations: 'disabled'}),
        'history-page-2');

    // The first page: turns 0 to 9, and nothing older to load.
    await scrollTranscript(page, 0);
    await waitForStart(page, 0);
    const all = await userTexts(page);
    assert.equal(all.length, TURNS);
    assert.deepEqual(all.slice(0, 10), Array.from({length: 10}, (_, i) => `Question ${i}`));
    assert.equal(await page.locator('.history-older').count(), 0);
    await scrollTranscript(page, 0);
    assertLooksLike(
        ws, await page.locator('.transcript').screenshot({animations: 'disabled'}),
        'history-page-3');

    // A turn after the history loaded shows once below it; a rebuilt runtime then reloads the
    // newest page, which holds the turn: its live items go, and it still shows once.
    await scrollTranscript(page, 1e9);
    await runTurn(page, 'one more question', 'Done after the history.');
    const answers = page.locator('.transcript .msg-assistant >> text=Done after the history.');
    const once = async () => {
      const texts = await userTexts(page);
      assert.deepEqual(texts.filter((t) => t === 'one more question'), ['one more question']);
      assert.equal(texts.at(-1), 'one more question');
      assert.equal(await answers.count(), 1);
      return texts;
    };
    assert.equal((await once()).length, TURNS + 1);
    assert.equal(await historyStart(page), '0');
    const rebuilt = await pageCall(page, 'SetModel', 'other/m2');
    assert.ok(!rebuilt?.refused, JSON.stringify(rebuilt));
    await waitForStart(page, 71);
    assert.equal((await once()).length, 60);
    assert.equal(await page.locator('.history .msg-user >> text=one more question').count(), 1);
    // The model was asked once, with the saved conversation before the new message.
    const chats = v.chatRequests();
    assert.equal(chats.length, 1);
    const sent = chats[0].json.messages;
    assert.deepEqual(sent.at(-1), {role: 'user', content: 'one more question'});
    assert.ok(sent.some((m) => m.content === 'Answer 129.'));
  });
});
