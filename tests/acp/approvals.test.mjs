// A shell command under the tool approval "ask" of a new session: the editor is asked through
// session/request_permission, and its answer decides whether the command runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {chatScript, reply, selected, withSetup} from './harness.mjs';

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

// Each case: the model's replies, the editor's answer to the (one) permission request, and what
// must hold after the turn.
const cases = [
  {
    name: 'allow once runs the command',
    replies: [reply.tool('c1', 'bash', TOUCH), reply.text('Touched.')],
    answer: selected('allow_once'),
    check(agent, id, ws) {
      assert.ok(fs.existsSync(path.join(ws.work, 'x')), 'x was created');
      assert.deepEqual(agent.toolResults(id), [['c1', 'completed']]);
      const [call] = agent.updatesOf(id, 'tool_call');
      assert.equal(call.toolCallId, 'c1');
      assert.equal(call.kind, 'execute');
      // The request came while the call was pending, before its result.
      const askedAt = agent.indexOf((m) => m.method === 'session/request_permission');
      const [callAt] = agent.updateIndexes(id, ['tool_call']);
      const [doneAt] = agent.updateIndexes(id, ['tool_call_update']);
      assert.ok(callAt < askedAt && askedAt < doneAt, agent.transcript());
    },
  },
  {
    name: 'allow always runs it and is not asked again in the session',
    replies:
        [reply.tool('c1', 'bash', TOUCH), reply.tool('c2', 'bash', TOUCH), reply.text('Twice.')],
    answer: selected('allow_always'),
    check(agent, id, ws) {
      assert.ok(fs.existsSync(path.join(ws.work, 'x')), 'x was created');
      assert.deepEqual(agent.toolResults(id), [['c1', 'completed'], ['c2', 'completed']]);
    },
  },
  {
    name: 'a cancelled permission request refuses the command',
    replies: [reply.tool('c1', 'bash', TOUCH), reply.text('Not touched.')],
    answer: async () => ({outcome: {outcome: 'cancelled'}}),
    check(agent, id, ws, vendor) {
      assert.ok(!fs.existsSync(path.join(ws.work, 'x')), 'x must not exist');
      assert.deepEqual(agent.toolResults(id), [['c1', 'failed']]);
      // The model learnt of the refusal.
      const asked = vendor.chatRequests();
      assert.equal(asked.length, 2);
      const toolMessages = asked[1].json.messages.filter((m) => m.role === 'tool');
      assert.equal(toolMessages.length, 1, JSON.stringify(asked[1].json.messages));
    },
  },
];

describe('bash under the approval "ask"', {concurrency: true}, () => {
  for (const c of cases) {
    test(c.name, async () => {
      await withSetup(chatScript(...c.replies), async ({ws, vendor, start}) => {
        const agent = start();
        agent.onPermission = c.answer;
        const {sessionId: id} = await agent.newSession();
        assert.equal((await agent.prompt(id, 'touch x')).stopReason, 'end_turn');
        checkApprovalRequest(agent, id, ws);
        assert.equal(agent.permissionRequests.length, 1, agent.transcript());
        c.check(agent, id, ws, vendor);
        await agent.finish();
      });
    });
  }
});
