// A workspace from a stranger's repository: its project hook would run a command at every prompt.
// Untrusted, the editor is told that the project settings are ignored, and the hook never runs;
// the user's own hook at the same point does.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {chatScript, reply, withSetup} from './harness.mjs';

function writeHooks(file, marker) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(
      file,
      JSON.stringify({hooks: {UserPromptSubmit: [{command: `touch ${marker}`}]}}),
  );
}

test('an untrusted workspace shows the trust notice and its hook never runs', async () => {
  await withSetup(chatScript(reply.text('Hello.')), async ({ws, start}) => {
    const projectMarker = path.join(ws.dir, 'project-hook-ran');
    const userMarker = path.join(ws.dir, 'user-hook-ran');
    writeHooks(path.join(ws.work, '.kestovan', 'settings.json'), projectMarker);
    writeHooks(path.join(ws.home, 'settings.json'), userMarker);

    const agent = start();
    const {sessionId: id} = await agent.newSession();
    assert.equal((await agent.prompt(id, 'hello')).stopReason, 'end_turn');
    assert.ok(fs.existsSync(userMarker), 'the user\'s own hook runs at a prompt');
    assert.ok(!fs.existsSync(projectMarker), 'the untrusted project\'s hook must not run');

    // The editor is told what was ignored.
    const warnings = agent.updatesOf(id, 'agent_message_chunk')
                         .map((u) => u.content?.text ?? '')
                         .filter((text) => text.startsWith('\n\n[warning] '));
    assert.equal(warnings.length, 1, agent.transcript());
    assert.ok(
        warnings[0].includes('Project settings ignored until you trust this workspace'),
        warnings[0],
    );
    assert.ok(warnings[0].includes('hooks (1)'), warnings[0]);
    // It comes once the editor knows the session, after the answer to session/new.
    const answered = agent.responseIndex(agent.requestIndex('session/new'));
    const [firstUpdate] = agent.updateIndexes(id);
    assert.ok(answered >= 0 && firstUpdate > answered, agent.transcript());

    await agent.finish();
  });
});
