// Session configuration options through the client library: what session/new offers from the
// program's real configuration, and the tool approval switched by session/set_config_option,
// checked exactly, in force at once and also while a turn runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {chatScript, reply, rpcError, withSetup} from './harness.mjs';

const option = (options, id) => options.find((o) => o.id === id);

test(
    'session/new offers the configured model, its effort levels, the work mode and tool approval',
    async () => {
      await withSetup(chatScript(), async ({start}) => {
        const agent = start();
        const created = await agent.newSession();
        // The harness configures one provider "local" with model "m1" on the OpenAI protocol.
        assert.deepEqual(created.models, {
          availableModels: [{modelId: 'local/m1', name: 'local/m1', description: 'local'}],
          currentModelId: 'local/m1',
        });
        const options = created.configOptions;
        assert.deepEqual(options.map((o) => [o.id, o.name, o.category, o.type, o.currentValue]), [
          ['model', 'Model', 'model', 'select', 'local/m1'],
          ['effort', 'Effort', 'thought_level', 'select', 'auto'],
          ['work_mode', 'Work Mode', 'work_mode', 'select', 'balanced'],
          ['tool_approval', 'Tool Approval', 'tool_approval', 'select', 'ask'],
        ]);
        assert.deepEqual(option(options, 'effort').options, [
          ['auto', 'Auto'], ['low', 'Low'], ['medium', 'Medium'], ['high', 'High']
        ].map(([value, name]) => ({value, name})));
        assert.deepEqual(
            option(options, 'work_mode').options.map((o) => o.value),
            ['economy', 'balanced', 'delivery']);
        assert.deepEqual(
            option(options, 'tool_approval').options.map((o) => [o.value, o.name]),
            [['ask', 'Ask'], ['auto', 'Auto'], ['yolo', 'Yolo']]);
        await agent.finish();
      });
    });

test('set_config_option switches tool approval at once, exactly as offered', async () => {
  const script = chatScript(
      reply.tool('c1', 'bash', {command: 'touch made-by-yolo'}),
      reply.text('Done.'),
      {chat: [{text: 'Working on it'}, {stall: true}]},
  );
  await withSetup(script, async ({ws, start}) => {
    const agent = start();
    const {sessionId: id} = await agent.newSession();

    for (const [configId, value, message] of [
             ['Model', 'local/m1', 'unknown config option Model'],
             ['tool_approval', 'YOLO', 'invalid value YOLO for tool_approval'],
             ['tool_approval', 'yolo ', 'invalid value yolo  for tool_approval'],
             [' reasoning_effort', 'HIGH', 'invalid value HIGH for effort'],
    ]) {
      const refused =
          await rpcError(agent.conn.setSessionConfigOption({sessionId: id, configId, value}));
      assert.equal(refused.code, -32602, configId);
      assert.equal(refused.message, `session/set_config_option: ${message}`);
    }
    assert.deepEqual(agent.updatesOf(id, 'config_option_update'), []);

    // An alias of the id; the answer and the notice before it carry the refreshed list.
    const switched = await agent.conn.setSessionConfigOption(
        {sessionId: id, configId: 'approval', value: 'yolo'});
    assert.equal(option(switched.configOptions, 'tool_approval').currentValue, 'yolo');
    const at = agent.requestIndex('session/set_config_option', (p) => p.value === 'yolo');
    const notices = agent.updateIndexes(id, ['config_option_update'])
                        .filter((i) => i > at && i < agent.responseIndex(at));
    assert.equal(notices.length, 1, agent.transcript());
    assert.deepEqual(agent.log[notices[0]].msg.params.update.configOptions, switched.configOptions);

    // In force: the command runs without asking the editor.
    assert.equal((await agent.prompt(id, 'make the file')).stopReason, 'end_turn');
    assert.deepEqual(agent.permissionRequests, []);
    assert.ok(fs.existsSync(path.join(ws.work, 'made-by-yolo')), agent.transcript());
    assert.deepEqual(agent.toolResults(id), [['c1', 'completed']]);

    // During a turn: answered while the turn still runs.
    let settled = false;
    const running = agent.prompt(id, 'keep working').finally(() => {
      settled = true;
    });
    await agent.waitFor(
        () => agent.chunkText(id, 'agent_message_chunk').endsWith('Working on it'),
        'the start of the second answer');
    const during = await agent.conn.setSessionConfigOption(
        {sessionId: id, configId: 'tool_approval', value: 'auto'});
    assert.equal(settled, false);
    assert.equal(option(during.configOptions, 'tool_approval').currentValue, 'auto');
    await agent.conn.cancel({sessionId: id});
    assert.equal((await running).stopReason, 'cancelled');
    await agent.finish();
  });
});
