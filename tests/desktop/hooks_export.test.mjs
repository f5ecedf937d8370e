// The hooks section of the settings page and the conversation's export menu on the test host with
// the real App: a hook added on the page lands in the global hook settings file in the program's
// home (its "&" written as \u0026), and a conversation exports through the save chooser as
// Markdown and as a PNG image drawn by the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {eventually, openPage, runTurn, tabShowing, withHost} from './harness.mjs';

test('a hook added on the settings page is saved into the global hook settings file', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);

    await page.click('[data-action="open-settings"]');
    const section = page.locator('[data-settings] [data-settings-section="hooks"]');
    await section.waitFor();
    await section.locator('[data-hooks-empty]').waitFor();
    await section.locator('[data-action="add-hook"]').click();
    const row = section.locator('[data-hook-row="0"]');
    await row.locator('[data-hook-field="command"]').fill('make lint && make test');
    await row.locator('[data-hook-field="match"]').fill('write_file');
    await section.locator('[data-action="save-hooks"]').click();

    const file = path.join(ws.home, 'settings.json');
    await eventually(async () => fs.existsSync(file), 'the hook settings file to be written');
    const text = fs.readFileSync(file, 'utf8');
    assert.match(text, /make lint \\u0026\\u0026 make test/);
    const saved = JSON.parse(text);
    const [event] = Object.keys(saved.hooks);
    assert.deepEqual(saved.hooks[event], [{match: 'write_file', command: 'make lint && make test'}]);
    assert.equal(await section.locator('[data-settings-section-error]').count(), 0);
  });
});

test('the conversation exports as Markdown and as a PNG image through the save chooser', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript(reply.text('Hello **there**.')));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    await runTurn(page, 'say hello', 'Hello there.');

    const out = path.join(ws.dir, 'exports');
    fs.mkdirSync(out);
    // The chooser's answer has no extension: the suggested one is added.
    await h.setFileDialog('save', path.join(out, 'chat'));
    await page.click('[data-action="export"]');
    await page.click('[data-export="markdown"]');
    const md = path.join(out, 'chat.md');
    await eventually(async () => fs.existsSync(md), 'the Markdown export');
    const text = fs.readFileSync(md, 'utf8');
    assert.match(text, /say hello/);
    assert.match(text, /Hello \*\*there\*\*\./);

    await h.setFileDialog('save', path.join(out, 'shot.png'));
    await page.click('[data-action="export"]');
    await page.click('[data-export="png"]');
    await eventually(async () => fs.readdirSync(out).some((n) => n.startsWith('shot')),
                     'the PNG export');
    const [png] = fs.readdirSync(out).filter((n) => n.startsWith('shot'));
    const bytes = fs.readFileSync(path.join(out, png));
    assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.ok(bytes.length > 1000, `a PNG of ${bytes.length} bytes`);
    assert.ok(!fs.readdirSync(out).some((n) => n.startsWith('.kestovan-export-')));
  });
});
