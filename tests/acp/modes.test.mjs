// Session modes through the client library: session/set_mode with its notices before each
// answer, the mode stored with the session and restored when it is resumed, and "goal" making the
// next prompt the session's goal.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {test} from 'node:test';

import {chatScript, reply, rpcError, withSetup} from './harness.mjs';

const STATUS = '_kestovan/session/status';
const NOTICES = ['current_mode_update', 'config_option_update'];

// Sends session/set_mode and returns its result with the mode and option notices the program
// wrote between the request and its answer.
async function setMode(agent, sessionId, modeId) {
  const result = await agent.conn.setSessionMode({sessionId, modeId});
  const at = agent.requestIndex('session/set_mode', (p) => p.modeId === modeId);
  const end = agent.responseIndex(at);
  assert.ok(at >= 0 && end > at, agent.transcript());
  const notices = agent.updateIndexes(sessionId, NOTICES)
                      .filter((i) => i > at && i < end)
                      .map((i) => agent.log[i].msg.params.update);
  return {result, notices};
}

function toolApproval(update) {
  return update.configOptions.find((o) => o.id === 'tool_approval')?.currentValue;
}

test(
    'set_mode switches modes, tells the client first, and the mode comes back on resume',
    async () => {
      await withSetup(chatScript(reply.text('Hello.')), async ({start}) => {
        const agent = start();
        const created = await agent.newSession();
        const id = created.sessionId;
        assert.equal(created.modes.currentModeId, 'normal');
        assert.deepEqual(
            created.modes.availableModes.map((m) => [m.id, m.name]),
            [['normal', 'Normal'], ['plan', 'Plan'], ['goal', 'Goal']]);
        // A finished turn gives the session its files.
        const turn = await agent.prompt(id, 'hello');
        assert.equal(turn.stopReason, 'end_turn');
        const transcript = agent.log[agent.responseIndex(agent.requestIndex('session/prompt'))]
                               .msg.result.transcriptPath;

        let r = await setMode(agent, id, 'plan');
        assert.deepEqual(r.result, {});
        assert.deepEqual(
            r.notices, [{sessionUpdate: 'current_mode_update', currentModeId: 'plan'}]);
        r = await setMode(agent, id, 'plan');
        assert.deepEqual(r.notices, []);

        const refused = await rpcError(agent.conn.setSessionMode({sessionId: id, modeId: 'Plan'}));
        assert.equal(refused.code, -32602);
        assert.equal(refused.message, 'session/set_mode: unknown modeId Plan');

        // "default": the options first, then the mode.
        r = await setMode(agent, id, 'default');
        assert.deepEqual(
            r.notices.map((u) => u.sessionUpdate), ['config_option_update', 'current_mode_update']);
        assert.equal(toolApproval(r.notices[0]), 'ask');
        assert.equal(r.notices[1].currentModeId, 'normal');
        // "auto" in normal: only the options change.
        r = await setMode(agent, id, 'auto');
        assert.deepEqual(r.notices.map((u) => u.sessionUpdate), ['config_option_update']);
        assert.equal(toolApproval(r.notices[0]), 'yolo');

        r = await setMode(agent, id, 'plan');
        assert.equal(r.notices.length, 1);
        const meta =
            JSON.parse(fs.readFileSync(transcript.replace(/\.jsonl$/, '.acp.json'), 'utf8'));
        assert.equal(meta.collaborationMode, 'plan');
        assert.equal(meta.toolApprovalMode, 'yolo');
        await agent.finish();

        // A later program reopens the session in plan mode with the stored approval.
        const again = start();
        await again.initialize();
        const resumed =
            await again.conn.resumeSession({sessionId: id, cwd: again.ws.work, mcpServers: []});
        assert.equal(resumed.modes.currentModeId, 'plan');
        assert.equal(
            resumed.configOptions.find((o) => o.id === 'tool_approval').currentValue, 'yolo');
        await again.finish();
      });
    });

test(
    'goal while no goal runs makes the next prompt the goal, and the mode follows the goal',
    async () => {
      // Three goal turns that end blocked for the same reason stop the goal.
      const blocked = reply.text('I need the release version.\n[goal:blocked:release version]');
      await withSetup(
          chatScript(blocked, blocked, blocked, reply.text('Sure.')), async ({vendor, start}) => {
            const agent = start();
            const {sessionId: id} = await agent.newSession();
            const r = await setMode(agent, id, 'goal');
            assert.deepEqual(
                r.notices, [{sessionUpdate: 'current_mode_update', currentModeId: 'goal'}]);

            const goalTurn = await agent.prompt(id, 'write the changelog');
            assert.equal(goalTurn.stopReason, 'end_turn');
            assert.equal(vendor.chatRequests().length, 3);
            let status = await agent.conn.extMethod(STATUS, {sessionId: id});
            assert.deepEqual(status.goal, {status: 'blocked', objective: 'write the changelog'});
            assert.equal(status.mode, 'normal');
            // The goal stopped: the end of the turn told the client the mode is "normal" again.
            const modes = agent.updatesOf(id, 'current_mode_update').map((u) => u.currentModeId);
            assert.deepEqual(modes, ['goal', 'normal']);

            // The flag was used once: the next prompt is an ordinary turn.
            assert.equal((await agent.prompt(id, 'thanks')).stopReason, 'end_turn');
            status = await agent.conn.extMethod(STATUS, {sessionId: id});
            assert.equal(status.goal.objective, 'write the changelog');
            assert.equal(vendor.chatRequests().length, 4);
            await agent.finish();
          });
    });
