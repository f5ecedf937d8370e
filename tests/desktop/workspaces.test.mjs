// The sidebar's workspaces on the test host with the real App: a folder picked through the folder
// chooser (whose answer the test sets) is listed as the current workspace and its tab opens; a
// cancelled chooser opens nothing and a failed one says why; a listed workspace opens again on
// click; removing it once confirmed closes its tab and leaves the folder on disk.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {eventually, openPage, pageCall, tabShowing, withHost} from './harness.mjs';

const row = (page, root) => page.locator(`.sidebar-workspaces [data-workspace-path="${root}"]`);

// The open tabs of the folder.
const tabsOf = async (page, root) =>
    (await pageCall(page, 'ListTabs')).filter((t) => t.scope === 'project' && t.workspaceRoot === root);

test('a picked folder becomes the current workspace with its tab, and is removed again', async () => {
  await withHost(async ({ws, host, browser}) => {
    const alpha = path.join(ws.dir, 'alpha');
    fs.mkdirSync(alpha);
    fs.writeFileSync(path.join(alpha, 'keep.txt'), 'kept\n');
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);

    await page.click('.sidebar-workspaces .sidebar-section-toggle');
    const open = page.locator('.sidebar-workspaces [data-action="open-folder"]');
    await open.waitFor();

    // A cancelled chooser opens nothing; a failed one shows its error.
    await h.setFolderDialog('');
    await open.click();
    await h.setFolderDialog('', 'the chooser broke');
    await open.click();
    await page.waitForSelector('[data-workspaces-error] >> text=the chooser broke');
    assert.equal((await pageCall(page, 'ListTabs')).length, 1);

    // The chosen folder: listed as current, its tab open and active.
    await h.setFolderDialog(alpha);
    await open.click();
    await row(page, alpha).and(page.locator('[aria-current="true"]')).waitFor();
    assert.equal(await row(page, alpha).locator('[data-action="switch"]').textContent(), 'alpha');
    assert.equal(await page.locator('[data-workspaces-error]').count(), 0);
    const [first] = await eventually(async () => {
      const tabs = await tabsOf(page, alpha);
      return tabs.length === 1 && tabs[0].active ? tabs : null;
    }, 'the folder\'s tab');
    await page.waitForSelector(`.conversation[data-tab-id="${first.id}"]`);

    // A click on the listed workspace opens it again, with a further topic.
    await row(page, alpha).locator('[data-action="switch"]').click();
    const again = await eventually(async () => {
      const tab = (await tabsOf(page, alpha)).find((t) => t.active);
      return tab && tab.topicId !== first.topicId ? tab : null;
    }, 'a further topic of the folder');
    await page.waitForSelector(`.conversation[data-tab-id="${again.id}"]`);

    // Removing it, once confirmed: its tabs close, the folder stays.
    await row(page, alpha).locator('[data-action="remove"]').click();
    const confirm = row(page, alpha).locator('.sidebar-confirm');
    assert.match(await confirm.textContent(), /stay on disk/);
    await confirm.locator('[data-action="remove-confirm"]').click();
    await row(page, alpha).waitFor({state: 'detached'});
    await eventually(async () => (await tabsOf(page, alpha)).length === 0, 'its tabs closed');
    const [left] = await pageCall(page, 'ListTabs');
    assert.equal(left.scope, 'global');
    await page.waitForSelector(`.conversation[data-tab-id="${left.id}"]`);
    assert.equal(fs.readFileSync(path.join(alpha, 'keep.txt'), 'utf8'), 'kept\n');
    assert.deepEqual(await pageCall(page, 'ListWorkspaces'), []);
  });
});
