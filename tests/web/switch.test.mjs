// A model switch from the page's Models dialog: the page stays connected, the status names the
// new model, the conversation is still there, and the new model's tool call still puts an
// approval card in the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {chatScript, reply, turnRequests, withSetup} from './harness.mjs';

test('a model switch from the Models dialog keeps the page, the conversation and the approvals', async () => {
  const script = chatScript(
      reply.text('Hello from m1.'),
      reply.tool('c1', 'write_file', {path: 'after-switch.txt', content: 'written'}),
      reply.text('Written by m2.'),
  );
  await withSetup(script, async ({ws, vendor, serve, browser}) => {
    // A second model of the same provider, and a user file at its current version (read as it is).
    const file = path.join(ws.home, 'config.toml');
    fs.writeFileSync(
        file,
        'config_version = 5\n' +
            fs.readFileSync(file, 'utf8').replace('model = "m1"\n', 'model = "m1"\nmodels = ["m1", "m2"]\n'));
    const server = await serve();
    const b = await browser();
    const {page} = b;
    await page.goto(`${server.url}/`);
    await page.waitForSelector('#conn[data-state="connected"]');
    await page.click('#mode-ask');
    await page.waitForSelector('#mode-ask.on');
    await page.fill('#prompt', 'say hello');
    await page.press('#prompt', 'Enter');
    await page.waitForSelector('.msg.assistant .text >> text=Hello from m1.');
    await page.waitForSelector('#stop', {state: 'hidden'});
    assert.equal(await page.textContent('#st-model'), 'm1');

    await page.click('#btn-models');
    const row = await page.waitForSelector('#dialog-body .rows > div:has-text("local/m2")');
    await (await row.$('button')).click();
    await b.waitForRequest(
        (r) => r.url === `${server.url}/submit` && r.body?.includes('/model local/m2'),
        'the switch');
    await page.waitForSelector('#st-model >> text=m2');
    assert.equal(await page.getAttribute('#conn', 'data-state'), 'connected');

    // The stream is the same: the new controller's approval card and answer arrive on it.
    await page.fill('#prompt', 'write the file');
    await page.press('#prompt', 'Enter');
    const approval = await page.waitForSelector('.card.approval');
    assert.match(await approval.textContent(), /write_file/);
    await page.keyboard.press('y');
    await page.waitForSelector('.msg.assistant .text >> text=Written by m2.');
    assert.equal(fs.readFileSync(path.join(ws.work, 'after-switch.txt'), 'utf8'), 'written');
    await b.screenshot('after-switch');

    const turns = turnRequests(vendor);
    assert.equal(turns.length, 3);
    assert.equal(turns[1].json.model, 'm2');
    assert.ok(JSON.stringify(turns[1].json.messages).includes('Hello from m1.'),
              'the new model sees the conversation');

    // Reloaded, the page draws the whole conversation from the history.
    await page.reload();
    await page.waitForSelector('.msg.assistant .text >> text=Hello from m1.');
    await page.waitForSelector('.msg.assistant .text >> text=Written by m2.');
  });
});
