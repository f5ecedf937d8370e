// The session status as an editor follows it: the status-update notifications of a turn (in
// order, each before what its event sends, the last before the prompt's answer), the status
// request, cancelled and failed turns, usage priced in two currencies across processes, and a
// session stored while a turn was running that reopens recovery-paused.
//
// The client library hands the program's own notifications to the client's extNotification with
// the full method name and the params as sent; the harness collects them in extNotifications.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {chatScript, reply, withSetup} from './harness.mjs';

const STATUS = '_kestovan/session/status';
const STATUS_UPDATE = '_kestovan/session/status_update';

const USAGE_KEYS = [
  'promptTokens',
  'completionTokens',
  'reasoningTokens',
  'cacheHitTokens',
  'cacheMissTokens',
  'cacheHitRatio',
  'estimatedCost',
  'currency',
  'usageSource',
];

// The program's model priced per million tokens in a currency (the configuration keeps its
// symbol: "USD" becomes "$", "CNY" "¥").
function configurePrice(ws, port, currency) {
  ws.configureModel(port);
  fs.appendFileSync(
      path.join(ws.home, 'config.toml'),
      `\n[providers.price]\ncache_hit = 0.1\ninput = 1\noutput = 2\ncurrency = "${currency}"\n`,
  );
}

// The status-update notifications of a session as the program sent them: [{at, params}].
function sentStatuses(agent, sessionId) {
  const out = [];
  agent.log.forEach((e, at) => {
    if (e.dir === 'in' && e.msg?.method === STATUS_UPDATE &&
        e.msg.params?.sessionId === sessionId) {
      out.push({at, params: e.msg.params});
    }
  });
  return out;
}

// The status-update notifications as the library delivered them.
function deliveredStatuses(agent, sessionId) {
  return agent.extNotifications.filter((n) => n.method === STATUS_UPDATE)
      .map((n) => n.params)
      .filter((p) => p.sessionId === sessionId);
}

function statusOf(agent, sessionId) {
  return agent.conn.extMethod(STATUS, {sessionId});
}

function metaPathOf(transcriptPath) {
  return transcriptPath.replace(/\.jsonl$/, '.acp.json');
}

// A text answer finished with a usage.
function textWithUsage(text, usage) {
  return {chat: [{text}, {finish: 'stop', usage}, {done: true}]};
}

describe('session status', {concurrency: true}, () => {
  test('a turn sends its status in order, each before what its event sends', async () => {
    const script = chatScript(
        {
          chat: [
            {tool_call: {index: 0, id: 'c1', name: 'bash', arguments: '{"command":"touch x"}'}},
            {finish: 'tool_calls', usage: {prompt: 1000, completion: 100, cache_hit: 800}},
            {done: true},
          ],
        },
        textWithUsage('Touched.', {prompt: 2000, completion: 10}),
    );
    await withSetup(script, async ({ws, vendor, start}) => {
      configurePrice(ws, vendor.port, 'USD');
      const agent = start();
      agent.onPermission = async () => ({outcome: {outcome: 'selected', optionId: 'allow_once'}});
      const {sessionId: id} = await agent.newSession();

      // A new session: nothing sent yet, and the request answers the idle status.
      const fresh = await statusOf(agent, id);
      assert.equal(fresh.schemaVersion, 1);
      assert.equal(fresh.sequence, 0);
      assert.equal(fresh.sessionId, id);
      assert.equal(fresh.state, 'idle');
      assert.equal(fresh.phase, 'idle');
      assert.equal(typeof fresh.model, 'string');
      assert.equal(fresh.effort, 'auto');
      assert.equal(fresh.mode, 'normal');
      assert.deepEqual(fresh.goal, {status: 'none'});
      assert.deepEqual(fresh.turnOutcome, {kind: 'none'});
      assert.deepEqual(fresh.finalReadiness, {readyForReview: false, summary: '', risks: []});
      assert.equal(fresh.sandbox.engine, 'bubblewrap');
      assert.equal(typeof fresh.sandbox.available, 'boolean');
      assert.deepEqual(fresh.sandbox.writeRoots, [ws.work]);
      assert.deepEqual(Object.keys(fresh.usage.turn), USAGE_KEYS);
      assert.equal(fresh.usage.cumulative.estimatedCost, null);
      assert.deepEqual(sentStatuses(agent, id), []);

      const result = await agent.prompt(id, 'touch a file');
      assert.equal(result.stopReason, 'end_turn');
      assert.ok(fs.existsSync(path.join(ws.work, 'x')), 'the command ran');

      const promptAt = agent.requestIndex('session/prompt');
      const answerAt = agent.responseIndex(promptAt);
      const sent = sentStatuses(agent, id);
      const events = sent.map((s) => s.params.event);
      assert.equal(events[0], 'phase', events.join());
      assert.equal(events.at(-1), 'completion', events.join());
      assert.deepEqual(events.filter((e) => e === 'usage'), ['usage', 'usage'], events.join());
      for (const s of sent) {
        assert.ok(
            s.at > promptAt && s.at < answerAt, `status outside the turn:\n${agent.transcript()}`);
        assert.equal(s.params.schemaVersion, 1);
        assert.equal(s.params.sequence, s.params.status.sequence);
      }
      // Sequences grow; the client orders by them.
      const sequences = sent.map((s) => s.params.sequence);
      assert.deepEqual([...sequences].sort((a, b) => a - b), sequences);

      // "starting" comes before any update of the turn.
      const first = sent[0].params.status;
      assert.equal(first.phase, 'starting');
      assert.equal(first.state, 'running');
      const turnUpdates = agent.updateIndexes(id).filter((i) => i > promptAt);
      assert.ok(turnUpdates.length > 0);
      assert.ok(sent[0].at < turnUpdates[0], agent.transcript());

      // The approval: its status first, then the permission request.
      const waiting = sent.find((s) => s.params.status.phase === 'waiting_permission');
      assert.ok(waiting, events.join());
      assert.equal(waiting.params.event, 'phase');
      const askedAt =
          agent.indexOf((m, e) => e.dir === 'in' && m.method === 'session/request_permission');
      assert.ok(askedAt > 0);
      assert.ok(waiting.at < askedAt, agent.transcript());

      // The first usage, written as the program writes numbers.
      const firstUsage = sent.find((s) => s.params.event === 'usage');
      assert.match(
          agent.log[firstUsage.at].raw, /"turn":\{[^}]*"estimatedCost":0\.00048,"currency":"\$"/);
      assert.equal(firstUsage.params.status.usage.turn.cacheHitRatio, 0.8);

      const done = sent.at(-1).params.status;
      assert.equal(done.state, 'idle');
      assert.equal(done.phase, 'completed');
      assert.deepEqual(done.turnOutcome, {kind: 'completed'});
      assert.deepEqual(done.finalReadiness, {readyForReview: true, summary: 'Touched.', risks: []});
      assert.equal(done.usage.turn.promptTokens, 3000);
      assert.equal(done.usage.turn.currency, '$');
      assert.ok(
          Math.abs(done.usage.turn.estimatedCost - 0.0025) < 1e-12, JSON.stringify(done.usage));
      assert.deepEqual(done.usage.cumulative, done.usage.turn);

      // The request answers what the last notification showed.
      assert.deepEqual(await statusOf(agent, id), done);
      await agent.finish();
      // Every status the program sent reached the client as sent.
      assert.deepEqual(deliveredStatuses(agent, id), sent.map((s) => s.params));
    });
  });

  test('a cancelled turn and a failed turn end with their own status', async () => {
    const script = chatScript(
        {chat: [{text: 'Working on it'}, {stall: true}]},
        {error: 'bad request', status: 400},
    );
    await withSetup(script, async ({start}) => {
      const agent = start();
      const {sessionId: id} = await agent.newSession();

      const running = agent.prompt(id, 'work on it');
      await agent.waitFor(
          () => agent.chunkText(id, 'agent_message_chunk') === 'Working on it',
          'the answer starts');
      const midway = await statusOf(agent, id);
      assert.equal(midway.state, 'running');
      await agent.conn.cancel({sessionId: id});
      assert.equal((await running).stopReason, 'cancelled');
      const cancelled = sentStatuses(agent, id).at(-1).params;
      assert.equal(cancelled.event, 'completion');
      assert.equal(cancelled.status.state, 'idle');
      assert.equal(cancelled.status.phase, 'cancelled');
      assert.deepEqual(cancelled.status.turnOutcome, {kind: 'cancelled'});
      assert.deepEqual(cancelled.status.goal, {status: 'cancelled'});

      assert.equal((await agent.prompt(id, 'try again')).stopReason, 'error');
      const failed = sentStatuses(agent, id).at(-1).params;
      assert.equal(failed.event, 'error');
      assert.equal(failed.status.phase, 'error');
      assert.equal(failed.status.turnOutcome.kind, 'error');
      assert.match(failed.status.turnOutcome.reason, /bad request/);
      assert.deepEqual(failed.status.goal, {status: 'failed'});
      assert.deepEqual(await statusOf(agent, id), failed.status);
      await agent.finish();
    });
  });

  test('usage in two currencies has no cost, and a running status reopens paused', async () => {
    const million = {prompt: 1_000_000};
    const script = chatScript(
        textWithUsage('Priced in dollars.', million),
        textWithUsage('Priced in yuan.', million),
    );
    await withSetup(script, async ({ws, vendor, start}) => {
      configurePrice(ws, vendor.port, 'USD');
      const first = start();
      const {sessionId: id} = await first.newSession();
      const {transcriptPath} = await first.prompt(id, 'first');
      assert.ok(transcriptPath, 'the session is saved');
      const dollars = (await statusOf(first, id)).usage.cumulative;
      assert.equal(dollars.currency, '$');
      assert.equal(dollars.estimatedCost, 1);
      await first.finish();

      // The next process prices the same model in another currency.
      configurePrice(ws, vendor.port, 'CNY');
      const second = start();
      await second.initialize();
      await second.conn.resumeSession({sessionId: id, cwd: ws.work, mcpServers: []});
      assert.deepEqual((await statusOf(second, id)).usage.cumulative, dollars);
      await second.prompt(id, 'second');
      const mixed = await statusOf(second, id);
      assert.equal(mixed.usage.turn.currency, '¥');
      assert.equal(mixed.usage.turn.estimatedCost, 1);
      assert.equal(mixed.usage.cumulative.currency, null);
      assert.equal(mixed.usage.cumulative.estimatedCost, null);
      assert.equal(mixed.usage.cumulative.promptTokens, 2_000_000);
      await second.finish();
      // The stored form keeps the summed cost without a currency.
      const metaPath = metaPathOf(transcriptPath);
      const stored = JSON.parse(fs.readFileSync(metaPath, 'utf8'));
      assert.equal(stored.status.cumulative.estimatedCost, 2);
      assert.equal('currency' in stored.status.cumulative, false);
      assert.equal(stored.status.cumulative.events, 2);

      // The file as a process leaves it when it ends during a turn.
      fs.writeFileSync(metaPath, JSON.stringify({
        sessionId: id,
        cwd: ws.work,
        model: 'local/m1',
        toolApprovalMode: 'ask',
        collaborationMode: 'normal',
        title: 'first',
        createdAt: '2025-01-02T03:04:05Z',
        updatedAt: '2025-01-02T03:05:06.5Z',
        status: {
          sequence: 40,
          state: 'running',
          phase: 'Re-executing the plan',
          turnOutcome: {kind: 'none'},
          finalReadiness: {readyForReview: true, summary: 'half way', risks: []},
          turnUsage: {promptTokens: 5, events: 1},
          cumulative: {
            promptTokens: 9,
            events: 2,
            pricedEvents: 2,
            estimatedCost: 0.5,
            currency: 'USD',
            source: 'executor'
          },
        },
      }));
      const third = start();
      await third.initialize();
      const loadAt = third.log.length;
      await third.conn.loadSession({sessionId: id, cwd: ws.work, mcpServers: []});
      const reopened = await statusOf(third, id);
      assert.equal(reopened.sequence, 41);
      assert.equal(reopened.state, 'idle');
      assert.equal(reopened.phase, 'recovery_paused');
      assert.deepEqual(reopened.turnOutcome, {kind: 'paused', reason: 'previous turn interrupted'});
      assert.deepEqual(
          reopened.finalReadiness, {readyForReview: false, summary: 'half way', risks: []});
      assert.equal(reopened.usage.cumulative.estimatedCost, 0.5);
      assert.equal(reopened.usage.cumulative.currency, 'USD');
      // Opening sends no status, and the file now holds the restored one.
      assert.deepEqual(sentStatuses(third, id).filter((s) => s.at >= loadAt), []);
      const rewritten = JSON.parse(fs.readFileSync(metaPath, 'utf8'));
      assert.equal(rewritten.status.state, 'idle');
      assert.equal(rewritten.status.sequence, 41);
      assert.equal(rewritten.status.phase, 'recovery_paused');
      await third.finish();
    });
  });
});
