// A shell command under the tool approval "ask" of a new session: the editor is asked through
// session/request_permission, and its answer decides whether the command runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {chatScript, reply, withSetup} from './harness.mjs';

const TOUCH = {
  command: 'touch x'
};

// The permission request of the first approval, checked for what every approval carries.
function checkApprovalRequest(agent, id, ws) {
  const asked = agent.permissionRequests[0];
  assert.ok(asked, agent.transcript());
  assert.equal(asked.sessionId, id);
  const tc = asked.toolCall;
  assert.match(tc.toolCallId, /^gate-./);
  assert.ok(tc.title.startsWith('bash'), tc.title);
  assert.ok(tc.title.includes('touch x'), tc.title);
  assert.equal(tc.kind, 'execute');
  assert.equal(tc.status, 'pending');
  const meta = tc._meta?.kestovan;
  assert.ok(meta, JSON.stringify(tc));
  assert.equal(meta.tool, 'bash');
  assert.equal(meta.fresh, false);
  assert.equal(`gate-${meta.approvalId}`, tc.toolCallId);
  // A plain command is described as its words in the session's folder.
  assert.equal(meta.commandSchemaVersion, 1);
  assert.deepEqual(meta.argv, ['touch', 'x']);
  assert.equal(meta.cwd, ws.work);

  assert.deepEqual(
      asked.options.map((o) => [o.optionId, o.kind]),
      [
        ['allow_once', 'allow_once'],
        ['allow_always', 'allow_always'],
        ['reject_once', 'reject_once'],
      ],
  );
  assert.equal(asked.options[0].name, 'Allow');
  assert.match(asked.options[1].name, /^Allow .+ for this session$/);
  assert.equal(asked.options[2].name, 'Reject');
  return asked;
}

const selected = (optionId) => async () => ({outcome: {outcome: 'selected', optionId}});

describe('bash under the approval "ask"', {concurrency: true}, () => {
  test('allow once runs the command', async () => {
    const script = chatScript(reply.tool('c1', 'bash', TOUCH), reply.text('Touched.'));
    await withSetup(script, async ({ws, start}) => {
      const agent = start();
      agent.onPermission = selected('allow_once');
      const {sessionId: id} = await agent.newSession();
      const result = await agent.prompt(id, 'touch x');
      assert.equal(result.stopReason, 'end_turn');
      checkApprovalRequest(agent, id, ws);
      assert.equal(agent.permissionRequests.length, 1);
      assert.ok(fs.existsSync(path.join(ws.work, 'x')), 'x was created');

      const [call] = agent.updatesOf(id, 'tool_call');
      assert.equal(call.toolCallId, 'c1');
      assert.equal(call.kind, 'execute');
      const [done] = agent.updatesOf(id, 'tool_call_update');
      assert.equal(done.status, 'completed', JSON.stringify(done));
      // The request came while the call was pending, before its result.
      const askedAt = agent.indexOf((m) => m.method === 'session/request_permission');
      const [callAt] = agent.updateIndexes(id, ['tool_call']);
      const [doneAt] = agent.updateIndexes(id, ['tool_call_update']);
      assert.ok(callAt < askedAt && askedAt < doneAt, agent.transcript());
      await agent.finish();
    });
  });

  test('allow always runs it and is not asked again in the session', async () => {
    const script = chatScript(
        reply.tool('c1', 'bash', TOUCH),
        reply.tool('c2', 'bash', TOUCH),
        reply.text('Touched twice.'),
    );
    await withSetup(script, async ({ws, start}) => {
      const agent = start();
      agent.onPermission = selected('allow_always');
      const {sessionId: id} = await agent.newSession();
      const result = await agent.prompt(id, 'touch x twice');
      assert.equal(result.stopReason, 'end_turn');
      checkApprovalRequest(agent, id, ws);
      assert.equal(agent.permissionRequests.length, 1, agent.transcript());
      assert.ok(fs.existsSync(path.join(ws.work, 'x')));
      assert.deepEqual(
          agent.updatesOf(id, 'tool_call_update').map((u) => [u.toolCallId, u.status]),
          [
            ['c1', 'completed'],
            ['c2', 'completed'],
          ],
      );
      await agent.finish();
    });
  });

  test('a cancelled permission request refuses the command', async () => {
    const script = chatScript(reply.tool('c1', 'bash', TOUCH), reply.text('Not touched.'));
    await withSetup(script, async ({ws, vendor, start}) => {
      const agent = start();
      agent.onPermission = async () => ({outcome: {outcome: 'cancelled'}});
      const {sessionId: id} = await agent.newSession();
      const result = await agent.prompt(id, 'touch x');
      assert.equal(result.stopReason, 'end_turn');
      checkApprovalRequest(agent, id, ws);
      assert.ok(!fs.existsSync(path.join(ws.work, 'x')), 'x must not exist');
      const [done] = agent.updatesOf(id, 'tool_call_update');
      assert.equal(done.toolCallId, 'c1');
      assert.equal(done.status, 'failed', JSON.stringify(done));
      // The model learnt of the refusal.
      const asked = vendor.chatRequests();
      assert.equal(asked.length, 2);
      const toolMessages = asked[1].json.messages.filter((m) => m.role === 'tool');
      assert.equal(toolMessages.length, 1, JSON.stringify(asked[1].json.messages));
      await agent.finish();
    });
  });
});
