// The sidebar's changes section on the test host with the real App, over a git repository made
// by the test: a modified file, a rename and untracked files (one named like markup) are listed
// as git reports them under the branch; the modified file's diff shows its removed and added
// lines, and the untracked one's the whole file as added. A folder that is no repository says
// that git cannot tell.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {eventually, openPage, pageCall, withHost} from './harness.mjs';

const MARKUP = '<img src=x onerror="window.pwned=1">.txt';

function git(dir, ...args) {
  return execFileSync(
      'git', ['-C', dir, '-c', 'user.name=Test', '-c', 'user.email=test@example.com', ...args],
      {encoding: 'utf8', env: {PATH: '/usr/bin:/bin', HOME: dir, GIT_CONFIG_NOSYSTEM: '1'}});
}

// The repository of the test: two committed files, then one changed, one renamed and two new.
function makeRepository(dir) {
  fs.mkdirSync(dir, {recursive: true});
  git(dir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\nold line\nthree\n');
  fs.writeFileSync(path.join(dir, 'old.txt'), 'kept as it was\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-q', '-m', 'first');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\nnew line\nthree\n');
  git(dir, 'mv', 'old.txt', 'moved.txt');
  fs.writeFileSync(path.join(dir, 'new.txt'), 'brand\nnew\n');
  fs.writeFileSync(path.join(dir, MARKUP), 'x\n');
}

const section = '.sidebar-changes';
// The rows the panel shows, in its order, as [path, status letters, old path, sources], the
// App's own ".kestovan" folder aside.
const shownRows = (page) => page.locator(`${section} [data-change-path]`).evaluateAll((els) => els
    .map((el) => [
      el.dataset.changePath,
      el.querySelector('[data-status]')?.textContent ?? '',
      el.querySelector('[data-old-path]')?.textContent ?? '',
      [...el.querySelectorAll('[data-badge]')].map((b) => b.textContent).join(','),
    ])
    .filter(([p]) => !p.startsWith('.kestovan/')));

async function openProject(page, proj) {
  await pageCall(page, 'SwitchWorkspace', proj);
  const tab = await eventually(async () => {
    const t = (await pageCall(page, 'ListTabs')).find((x) => x.active);
    return t && t.workspaceRoot === proj ? t : null;
  }, 'the project\'s tab');
  await page.waitForSelector(`.conversation[data-tab-id="${tab.id}"]`);
  return tab;
}

// The lines of the shown diff of p as "kind text", and its counts.
async function shownDiff(page, p) {
  const pane = page.locator(`${section} .change-detail`);
  await page.locator(`${section} [data-change-path="${p}"] [data-action="show-change"]`).click();
  await pane.locator(`[data-diff], [data-notice], [data-change-error]`).first().waitFor();
  assert.equal(await pane.getAttribute('data-change-detail'), p);
  return {
    lines: await pane.locator('.diff-line').evaluateAll(
        (els) => els.map((el) => `${el.dataset.line} ${el.textContent.replace(/\n$/, '')}`)),
    counts: await pane.locator('[data-counts]').textContent(),
  };
}

test('the changes section mirrors a git repository and shows a file\'s diff', async () => {
  await withHost(async ({ws, host, browser}) => {
    const proj = path.join(ws.dir, 'proj');
    makeRepository(proj);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tab = await openProject(page, proj);

    await page.click(`${section} .sidebar-section-toggle`);
    await page.locator(`${section} [data-change-path="a.txt"]`).waitFor();
    assert.deepEqual(await shownRows(page), [
      [MARKUP, '??', '', 'git'],
      ['a.txt', 'M', '', 'git'],
      ['moved.txt', 'R', 'from old.txt', 'git'],
      ['new.txt', '??', '', 'git'],
    ]);
    assert.equal(await page.locator(`${section} [data-branch]`).textContent(), 'Branch main');
    assert.equal(await page.locator(`${section} [data-git-unavailable]`).count(), 0);
    // The panel shows what the App answers, in its order.
    const listed = await pageCall(page, 'WorkspaceChanges', tab.id);
    assert.equal(listed.gitAvailable, true);
    assert.deepEqual(
        listed.files.map((f) => f.path).filter((p) => !p.startsWith('.kestovan/')),
        (await shownRows(page)).map(([p]) => p));
    // The file named like markup stayed text.
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator(`${section} img`).count(), 0);

    const modified = await shownDiff(page, 'a.txt');
    assert.deepEqual(modified.lines.filter((l) => !l.startsWith('meta ')), [
      'hunk @@ -1,3 +1,3 @@',
      'context  one',
      'del -old line',
      'add +new line',
      'context  three',
    ]);
    assert.ok(modified.lines.includes('meta --- a/a.txt'), modified.lines.join('\n'));
    assert.equal(modified.counts, '+1 −1');

    const untracked = await shownDiff(page, 'new.txt');
    assert.deepEqual(
        untracked.lines.filter((l) => l.startsWith('add ') || l.startsWith('del ')),
        ['add +brand', 'add +new']);
    assert.equal(untracked.counts, '+2 −0');

    // A file committed meanwhile leaves the list, and its diff goes with it on refresh.
    git(proj, 'add', 'new.txt');
    git(proj, 'commit', '-q', '-m', 'second', '--', 'new.txt');
    await page.click(`${section} [data-action="refresh-changes"]`);
    await page.locator(`${section} [data-change-path="new.txt"]`).waitFor({state: 'detached'});
    assert.equal(await page.locator(`${section} .change-detail`).count(), 0);
  });
});

test('a folder that is no repository says that git cannot tell', async () => {
  await withHost(async ({ws, host, browser}) => {
    const plain = path.join(ws.dir, 'plain');
    fs.mkdirSync(plain);
    fs.writeFileSync(path.join(plain, 'a.txt'), 'a\n');
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await openProject(page, plain);
    await page.click(`${section} .sidebar-section-toggle`);
    const notice = page.locator(`${section} [data-git-unavailable]`);
    await notice.waitFor();
    assert.match(await notice.textContent(), /^Git cannot tell the changes here: .+/);
    assert.equal(await page.locator(`${section} [data-branch]`).count(), 0);
  });
});
