// A change of model or work mode rebuilds the session's runtime: at once on an idle session
// (the options update comes before the answer, and the session goes on in the same file), and
// after the turn when one runs (answered at once, applied before the prompt's answer, prompts
// refused meanwhile).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {chatScript, reply, rpcError, withSetup} from './harness.mjs';

// The vendor's provider with two chat models.
function configureTwoModels(ws, vendor) {
  fs.writeFileSync(
      path.join(ws.home, 'config.toml'),
      'default_model = "local/m1"\n\n[[providers]]\nname = "local"\nkind = "openai"\n' +
          `base_url = "http://127.0.0.1:${vendor.port}/v1"\nmodel = "m1"\n` +
          'models = ["m1", "m2"]\napi_key = "test-key"\nreasoning_protocol = "openai"\n',
  );
}

// "session/set_model", which the library has no method of its own for.
function setModel(agent, sessionId, modelId) {
  return agent.conn.request('session/set_model', {sessionId, modelId});
}

function current(options, id) {
  return options.find((o) => o.id === id)?.currentValue;
}

test('a model change on an idle session continues the session on the new model', async () => {
  const script = chatScript(reply.text('Noted.'), reply.text('Still here.'));
  await withSetup(script, async ({ws, vendor, start}) => {
    configureTwoModels(ws, vendor);
    const agent = start();
    const created = await agent.newSession();
    const id = created.sessionId;
    assert.equal(current(created.configOptions, 'model'), 'local/m1');
    assert.deepEqual(
        created.configOptions.find((o) => o.id === 'model').options.map((o) => o.value),
        ['local/m1', 'local/m2'],
    );
    const first = await agent.prompt(id, 'remember the plan');
    assert.equal(first.stopReason, 'end_turn');

    assert.deepEqual(await setModel(agent, id, 'local/m2'), {});
    // The new options reached the client before the answer.
    const askedAt = agent.requestIndex('session/set_model');
    const answerAt = agent.responseIndex(askedAt);
    const updates = agent.updateIndexes(id, ['config_option_update'])
                        .filter((i) => i > askedAt && i < answerAt);
    assert.equal(updates.length, 1, agent.transcript());
    assert.equal(
        current(agent.log[updates[0]].msg.params.update.configOptions, 'model'), 'local/m2');

    // The next turn runs on the new model with the same conversation and file.
    const second = await agent.prompt(id, 'go on');
    assert.equal(second.stopReason, 'end_turn');
    assert.equal(second.transcriptPath, first.transcriptPath);
    const [, asked] = vendor.chatRequests();
    assert.equal(asked.json.model, 'm2');
    const sent = JSON.stringify(asked.json.messages);
    assert.ok(sent.includes('remember the plan') && sent.includes('Noted.'), sent);

    // A model that is not configured is refused and changes nothing.
    const unknown = await rpcError(setModel(agent, id, 'local/none'));
    assert.equal(unknown.code, -32602);
    assert.equal(unknown.message, 'session/set_model: unknown model "local/none"');
    await agent.finish();
  });
});

test(
    'changes during a turn are answered at once and applied before the prompt answers',
    async () => {
      const script = chatScript(
          {chat: [{text: 'Working'}, {stall: true}]},
          reply.text('Done on m2.'),
      );
      await withSetup(script, async ({ws, vendor, start}) => {
        configureTwoModels(ws, vendor);
        const agent = start();
        const {sessionId: id} = await agent.newSession();
        const running = agent.prompt(id, 'long work');
        await agent.waitFor(
            () => agent.chunkText(id, 'agent_message_chunk') === 'Working',
            'the start of the answer');

        const model = await agent.conn.setSessionConfigOption(
            {sessionId: id, configId: 'model', value: 'local/m2'});
        assert.equal(current(model.configOptions, 'model'), 'local/m2');
        const work = await agent.conn.setSessionConfigOption(
            {sessionId: id, configId: 'work_mode', value: 'economy'});
        assert.equal(current(work.configOptions, 'work_mode'), 'economy');
        assert.equal(current(work.configOptions, 'model'), 'local/m1');

        const refused = await rpcError(agent.prompt(id, 'meanwhile'));
        assert.equal(refused.code, -32600);
        assert.equal(refused.message, 'session/prompt: session already has an active prompt');

        const before = agent.log.length;
        await agent.conn.cancel({sessionId: id});
        assert.equal((await running).stopReason, 'cancelled');
        // The rebuild's options came before the prompt's answer.
        const answerAt = agent.responseIndex(
            agent.requestIndex('session/prompt', (p) => p.prompt[0].text === 'long work'));
        const applied = agent.updateIndexes(id, ['config_option_update'])
                            .filter((i) => i >= before && i < answerAt);
        assert.ok(applied.length >= 1, agent.transcript());
        const options = agent.log[applied.at(-1)].msg.params.update.configOptions;
        assert.equal(current(options, 'model'), 'local/m2');
        assert.equal(current(options, 'work_mode'), 'economy');

        // Prompts are taken again, on the new model.
        assert.equal((await agent.prompt(id, 'next')).stopReason, 'end_turn');
        assert.equal(vendor.chatRequests().at(-1).json.model, 'm2');
        assert.ok(!JSON.stringify(vendor.chatRequests()).includes('meanwhile'));
        await agent.finish();
      });
    });
