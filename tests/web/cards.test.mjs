// The agent asks: an approval card for a shell command, answered from the keyboard, and a question
// card answered by choosing an option; both answers reach the agent.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {chatScript, reply, turnRequests, withSetup} from './harness.mjs';

const QUESTION = {
  questions: [{
    header: 'Colour',
    question: 'Which colour should the button be?',
    options: [{label: 'red', description: 'loud'}, {label: 'blue', description: 'calm'}],
  }],
};

test('an approval card and a question card answered in the page', async () => {
  const script = chatScript(
      reply.tool('c1', 'bash', {command: 'touch made-by-agent'}),
      reply.tool('c2', 'ask', QUESTION),
      reply.text('All done.'),
  );
  await withSetup(script, async ({ws, vendor, serve, browser}) => {
    const server = await serve();
    const b = await browser();
    const {page} = b;
    await page.goto(`${server.url}/`);
    await page.waitForSelector('#conn[data-state="connected"]');
    await page.click('#mode-ask');
    await page.waitForSelector('#mode-ask.on');

    await page.fill('#prompt', 'make the file');
    await page.press('#prompt', 'Enter');
    const approval = await page.waitForSelector('.card.approval');
    assert.match(await approval.textContent(), /bash/);
    assert.match(await approval.textContent(), /touch made-by-agent/);
    await b.screenshot('approval');
    assert.equal(
        fs.existsSync(path.join(ws.work, 'made-by-agent')), false, 'nothing ran before the answer');

    // The card has the focus: "y" allows once.
    await page.keyboard.press('y');
    await page.waitForSelector('.card.approval.answered');
    const approve = b.requests.find((r) => r.url === `${server.url}/approve`);
    const approvalId = await approval.getAttribute('data-id');
    assert.deepEqual(
        JSON.parse(approve.body),
        {id: approvalId, allow: true, session: false, persist: false, scope: 'once'});
    await page.waitForSelector('.tool[data-id="c1"][data-state="done"]');
    assert.equal(fs.existsSync(path.join(ws.work, 'made-by-agent')), true, 'the command ran');

    const ask = await page.waitForSelector('.card.ask');
    assert.match(await ask.textContent(), /Which colour should the button be\?/);
    await page.check('.card.ask input[value="blue"]');
    await page.click('.card.ask button.primary');
    await page.waitForSelector('.card.ask.answered');
    const posted = JSON.parse(b.requests.find((r) => r.url === `${server.url}/answer`).body);
    assert.equal(posted.id, await ask.getAttribute('data-id'));
    assert.equal(posted.answers.length, 1);
    assert.deepEqual(posted.answers[0].selected, ['blue']);
    await page.waitForSelector('.msg.assistant .text >> text=All done.');

    // The model was told what the user chose.
    const chats = turnRequests(vendor);
    assert.equal(chats.length, 3);
    const answer = chats[2].json.messages.filter((m) => m.role === 'tool').at(-1);
    assert.equal(answer?.tool_call_id, 'c2', JSON.stringify(chats[2].json.messages));
    assert.match(answer.content, /blue/);
  });
});
