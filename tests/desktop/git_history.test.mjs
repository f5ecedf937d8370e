// The sidebar's git sections on the test host with the real App, over a repository made by the
// test: the branches are listed and one is checked out (a branch deleted meanwhile shows git's
// refusal); the history lists the commits newest first, a commit its files and a file its patch;
// the delivery section makes a worktree of the project, which opens in a new tab and which git
// lists among the repository's worktrees.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {eventually, openPage, pageCall, withHost} from './harness.mjs';

function git(dir, ...args) {
  return execFileSync(
      'git', ['-C', dir, '-c', 'user.name=Test', '-c', 'user.email=test@example.com', ...args],
      {encoding: 'utf8', env: {PATH: '/usr/bin:/bin', HOME: dir, GIT_CONFIG_NOSYSTEM: '1'}});
}

function makeRepository(dir) {
  fs.mkdirSync(path.join(dir, 'src'), {recursive: true});
  git(dir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-q', '-m', 'first');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\ntwo\n');
  fs.writeFileSync(path.join(dir, 'src', 'b.txt'), 'bee\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-q', '-m', 'second <b>bold</b>');
  git(dir, 'branch', 'side');
  git(dir, 'branch', 'gone');
}

async function openProject(page, proj) {
  await pageCall(page, 'SwitchWorkspace', proj);
  const tab = await eventually(async () => {
    const t = (await pageCall(page, 'ListTabs')).find((x) => x.active);
    return t && t.workspaceRoot === proj ? t : null;
  }, 'the project\'s tab');
  await page.waitForSelector(`.conversation[data-tab-id="${tab.id}"]`);
  return tab;
}

test('branches switch, history shows commits, files and patches, a delivery worktree opens', async () => {
  await withHost(async ({ws, host, browser}) => {
    const proj = path.join(ws.dir, 'proj');
    makeRepository(proj);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await openProject(page, proj);

    // Branches.
    const branches = '.sidebar-branches';
    await page.click(`${branches} .sidebar-section-toggle`);
    await page.locator(`${branches} [data-branch-name="side"]`).waitFor();
    assert.deepEqual(
        await page.locator(`${branches} .git-branch-name`).allTextContents(), ['gone', 'main', 'side']);
    await page.click(`${branches} [data-branch-name="side"] [data-action="checkout-branch"]`);
    await page.locator(`${branches} [data-switched]`).waitFor();
    assert.equal(git(proj, 'branch', '--show-current').trim(), 'side');
    git(proj, 'branch', '-D', 'gone');
    await page.click(`${branches} [data-branch-name="gone"] [data-action="checkout-branch"]`);
    const refused = page.locator(`${branches} [data-checkout-error]`);
    await refused.waitFor();
    assert.equal(await refused.textContent(), 'git checkout: fatal: invalid reference: gone');

    // History.
    const history = '.sidebar-history';
    await page.click(`${history} .sidebar-section-toggle`);
    await page.locator(`${history} [data-commit]`).first().waitFor();
    assert.deepEqual(
        await page.locator(`${history} [data-commit-message]`).allTextContents(),
        ['second <b>bold</b>', 'first']);
    assert.equal(await page.locator(`${history} b`).count(), 0);
    await page.locator(`${history} [data-action="show-commit"]`).first().click();
    await page.locator(`${history} [data-commit-file]`).first().waitFor();
    assert.deepEqual(
        await page.locator(`${history} [data-commit-file]`).allTextContents(), ['a.txt', 'src/b.txt']);
    await page.click(`${history} [data-commit-file="a.txt"] [data-action="show-commit-file"]`);
    await page.locator(`${history} [data-commit-patch]`).waitFor();
    const lines = await page.locator(`${history} [data-commit-patch] .diff-line`).evaluateAll(
        (els) => els.map((el) => `${el.dataset.line} ${el.textContent.replace(/\n$/, '')}`));
    assert.ok(lines.includes('add +two'), lines.join('\n'));

    // A delivery worktree.
    const delivery = '.sidebar-delivery';
    await page.click(`${delivery} .sidebar-section-toggle`);
    await page.locator(`${delivery} [data-action="create-delivery-worktree"]`).click();
    await page.locator(`${delivery} [data-delivery-created], ${delivery} [data-delivery-error]`).waitFor();
    assert.equal(await page.locator(`${delivery} [data-delivery-error]`).count(), 0,
        await page.locator(`${delivery} [data-delivery-error]`).allTextContents());
    const created = page.locator(`${delivery} [data-delivery-created]`);
    const worktreeRoot = await created.getAttribute('data-delivery-created');
    assert.ok(git(proj, 'worktree', 'list', '--porcelain').includes(`worktree ${worktreeRoot}\n`));
    const tab = await eventually(async () => {
      const t = (await pageCall(page, 'ListTabs')).find((x) => x.active);
      return t && t.workspaceRoot === worktreeRoot ? t : null;
    }, 'the worktree\'s tab');
    assert.equal(tab.tokenMode, 'delivery');
    assert.ok(fs.existsSync(path.join(worktreeRoot, 'src', 'b.txt')));
  });
});
