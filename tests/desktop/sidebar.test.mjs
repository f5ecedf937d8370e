// The sidebar on the test host: the global folder of an empty home; projects and topics created,
// renamed, coloured, pinned and reordered from their menus and by drag, with the projects file
// and the topic files changed as the rows are; a refused rename showing its text and changing no
// file; the tree read again after a change made outside the page; old topic-less sessions filed
// under "legacy_…" topics; a project in the managed worktree folder marked isolated; the saved
// sessions renamed; and the composer recalling prompts page by page with ArrowUp.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {assertLooksLike, eventually, openPage, pageCall, tabShowing, withHost} from './harness.mjs';

// Fixed times: nothing on screen may depend on when the test runs.
const T0 = 1736154000000;
const minute = 60_000;

const readJson = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));
const projectsFile = (ws) => path.join(ws.home, 'desktop-projects.json');
const topicTitlesFile = (root) => path.join(root, '.kestovan', 'desktop-topic-titles.json');

// The node keys of the tree's rows, top to bottom.
const rowKeys = (page) =>
    page.locator('.tree .tree-row').evaluateAll((els) => els.map((el) => el.dataset.nodeKey));

async function waitForRows(page, want) {
  return await eventually(async () => {
    const keys = await rowKeys(page);
    return JSON.stringify(keys) === JSON.stringify(want) ? keys : null;
  }, `the tree to show ${JSON.stringify(want)}`);
}

const row = (page, key) => page.locator(`.tree-row[data-node-key="${key}"]`);
const labelOf = (page, key) => row(page, key).locator('.node-label').textContent();

async function waitForLabel(page, key, want) {
  await eventually(
      async () => (await labelOf(page, key).catch(() => '')) === want,
      `the row ${key} to read ${want}`);
}

// Picks an item of the node's menu (its "…" button).
async function choose(page, key, item) {
  await row(page, key).locator('.node-more').click();
  await page.click(`.menu [data-item="${item}"]`);
}

// Renames the node inline from its menu.
async function renameRow(page, key, value) {
  await choose(page, key, 'rename');
  const field = row(page, key).locator('.rename-field');
  await field.fill(value);
  await field.press('Enter');
}

// A real folder for a project, listed (untitled, without topics) in the projects file.
function listProjects(ws, roots, extra = {}) {
  fs.writeFileSync(projectsFile(ws), JSON.stringify({
    ...extra,
    projects: roots.map((root) => ({root, topics: []})),
  }));
}

function makeDir(...parts) {
  const d = path.join(...parts);
  fs.mkdirSync(d, {recursive: true});
  return d;
}

// A saved transcript of prompts (a user message and its answer each), the first at `at`, one a
// minute.
function writeTranscript(file, prompts, at = T0) {
  const lines = [{role: 'system', content: 'You are a test agent.'}];
  prompts.forEach((p, i) => {
    lines.push({role: 'user', content: p, createdAt: at + i * minute});
    lines.push({role: 'assistant', content: `Answer to ${p}.`});
  });
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

// The session folder of a workspace, as the program names it under its state folder.
const sessionDirOf = (ws, root) =>
    path.join(ws.state, 'projects', root.replaceAll('/', '-'), 'sessions');

// The sidebar as shown, its times hidden (they count from now).
const sidebarShot = (page) => page.locator('.sidebar').screenshot({
  animations: 'disabled',
  style: '.node-time { visibility: hidden; }',
});

test('an empty home shows one global folder', async () => {
  await withHost(async ({ws, host, browser}) => {
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    await waitForRows(page, ['global_folder']);
    assert.equal(await labelOf(page, 'global_folder'), 'Global');
    assert.equal(await row(page, 'global_folder').getAttribute('data-node-kind'), 'global_folder');
    const tree = await pageCall(page, 'ListProjectTree');
    assert.deepEqual(
        tree.map((n) => [n.key, n.label, n.children ?? []]), [['global_folder', 'Global', []]]);
    // Nothing was stored to show it.
    assert.equal(
        fs.existsSync(projectsFile(ws)) ? readJson(projectsFile(ws)).projects : null, null);
  });
});

test('projects and topics are created, renamed, coloured, pinned and reordered', async () => {
  await withHost(async ({ws, host, browser}) => {
    const alpha = makeDir(ws.dir, 'alpha');
    const beta = makeDir(ws.dir, 'beta');
    listProjects(ws, [alpha, beta]);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    const pa = `project_${alpha}`;
    const pb = `project_${beta}`;
    // Projects listed and no global topic: no global folder.
    await waitForRows(page, [pa, pb]);
    assert.equal(await labelOf(page, pa), 'alpha');

    // A new topic from the project's menu: stored in the project's topic file under its Chinese
    // default, shown in English, and opened in the tab.
    await choose(page, pa, 'new-topic');
    const topicId = await eventually(() => {
      const f = topicTitlesFile(alpha);
      if (!fs.existsSync(f)) return null;
      return Object.keys(readJson(f)).find((k) => k.startsWith('topic_'));
    }, 'the topic in the project\'s topic file');
    assert.deepEqual(readJson(topicTitlesFile(alpha)), {[topicId]: '新的会话'});
    await eventually(
        () => readJson(projectsFile(ws)).projects[0].topics.includes(topicId),
        'the topic in the projects file');
    assert.deepEqual(
        readJson(projectsFile(ws)).projects.map((p) => [p.root, p.topics]),
        [[alpha, [topicId]], [beta, []]]);
    const tk = `topic_${topicId}`;
    await waitForRows(page, [pa, tk, pb]);
    assert.equal(await labelOf(page, tk), 'New session');
    await eventually(
        async () => (await pageCall(page, 'ListTabs')).some((t) => t.topicId === topicId),
        'a tab on the new topic');
    await page.locator(`li[aria-current="true"] > .tree-row[data-node-key="${tk}"]`).waitFor();

    // Inline renames of the project and the topic change their files and rows.
    await renameRow(page, pa, 'Alpha works');
    await waitForLabel(page, pa, 'Alpha works');
    assert.equal(readJson(projectsFile(ws)).projects[0].title, 'Alpha works');
    await renameRow(page, tk, 'Parser fixes');
    await waitForLabel(page, tk, 'Parser fixes');
    assert.deepEqual(readJson(topicTitlesFile(alpha)), {[topicId]: 'Parser fixes'});
    // Escape drops a rename.
    await choose(page, pb, 'rename');
    await row(page, pb).locator('.rename-field').fill('never kept');
    await row(page, pb).locator('.rename-field').press('Escape');
    await waitForLabel(page, pb, 'beta');

    // A colour and a pin from the menu; the pinned project comes first.
    await choose(page, pb, 'colour-blue');
    await eventually(
        async () =>
            (await row(page, pb).locator('.node-colour').getAttribute('data-colour')) === 'blue',
        'the blue project');
    assert.equal(readJson(projectsFile(ws)).projects[1].color, 'blue');
    await choose(page, pb, 'pin');
    await waitForRows(page, [pb, pa, tk]);
    await row(page, pb).locator('.node-pin').waitFor();
    assert.deepEqual(readJson(projectsFile(ws)).pinnedProjects, [beta]);
    await choose(page, pb, 'unpin');
    await waitForRows(page, [pa, tk, pb]);
    assert.equal(readJson(projectsFile(ws)).pinnedProjects, undefined);

    // A global topic brings the global folder back; dragging a project above it reorders the
    // top level, kept as "sidebarOrder".
    const globalTopic = (await h.call('CreateTopic', 'global', '', '')).text;
    const gt = `global_topic_${JSON.parse(globalTopic).id}`;
    await waitForRows(page, ['global_folder', gt, pa, tk, pb]);
    await row(page, pb).dragTo(row(page, 'global_folder'), {targetPosition: {x: 40, y: 2}});
    await waitForRows(page, [pb, 'global_folder', gt, pa, tk]);
    assert.deepEqual(readJson(projectsFile(ws)).sidebarOrder, [beta, '__global__', alpha]);

    // A change made outside the page (a call of its own, not the page's) reaches the tree
    // through "project-tree:changed".
    assert.equal((await h.call('RenameProject', beta, 'Beta outside')).text, 'null');
    await waitForLabel(page, pb, 'Beta outside');

    await page.mouse.move(0, 0);
    assertLooksLike(ws, await sidebarShot(page), 'sidebar-tree');
    await row(page, pa).locator('.node-more').click();
    await page.locator('.menu').waitFor();
    assertLooksLike(ws, await sidebarShot(page), 'sidebar-menu');
    await page.keyboard.press('Escape');
    await page.locator('.menu').waitFor({state: 'detached'});

    // A refused rename: the global topic is gone from the projects file and the global topic
    // file behind the page's back (no event), so the shell refuses it; the text shows and no
    // file changes.
    const globalTitles = path.join(ws.home, 'global', 'desktop-topic-titles.json');
    const withoutTopic = readJson(projectsFile(ws));
    delete withoutTopic.globalTopics;
    fs.writeFileSync(projectsFile(ws), JSON.stringify(withoutTopic, null, 2));
    fs.writeFileSync(globalTitles, '{}');
    const files = [projectsFile(ws), globalTitles, topicTitlesFile(alpha)];
    const before = files.map((f) => fs.readFileSync(f, 'utf8'));
    await renameRow(page, gt, 'Refused title');
    const error = page.locator('[data-sidebar-error]');
    await error.waitFor();
    assert.equal(
        await error.textContent(), `topic "${gt.slice('global_topic_'.length)}" not found`);
    assert.deepEqual(files.map((f) => fs.readFileSync(f, 'utf8')), before);
    assert.deepEqual(
        await pageCall(page, 'RenameTopic', 'topic_missing', 'x'),
        {refused: 'topic "topic_missing" not found'});
  });
});

test('legacy sessions get topics once and a worktree project is marked isolated', async () => {
  await withHost(async ({ws, host, browser}) => {
    // Two sessions saved before topics existed, in the user session folder.
    const userSessions = path.join(ws.state, 'sessions');
    writeTranscript(
        path.join(userSessions, '20250106-090000.000000000-m1.jsonl'),
        ['Read the notes', 'And the rest']);
    writeTranscript(
        path.join(userSessions, '20250107-090000.000000000-m1.jsonl'), ['Fix the parser'],
        T0 + 86_400_000);
    // A project in the managed worktree folder and one outside it.
    const isolated = makeDir(ws.state, 'worktrees', 'alpha-delivery');
    const plain = makeDir(ws.dir, 'plain');
    listProjects(ws, [isolated, plain]);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);

    const legacy = await eventually(() => {
      const ids = readJson(projectsFile(ws)).globalTopics ?? [];
      return ids.length === 2 ? ids : null;
    }, 'the legacy topics in the projects file');
    for (const id of legacy)
      assert.match(id, /^legacy_2025010[67]-090000_000000000-m1_[0-9a-f]{12}$/);
    const keys = legacy.map((id) => `global_topic_${id}`);
    const pi = `project_${isolated}`;
    const pp = `project_${plain}`;
    await waitForRows(page, ['global_folder', ...keys, pi, pp]);
    assert.deepEqual(
        await Promise.all(keys.map((k) => labelOf(page, k))), ['Fix the parser', 'Read the notes']);
    assert.equal(await row(page, keys[1]).locator('.node-turns').textContent(), '2 turns');
    for (const f of fs.readdirSync(userSessions).filter((n) => n.endsWith('.jsonl'))) {
      const meta = readJson(path.join(userSessions, `${f}.meta`));
      assert.ok(legacy.includes(meta.topic_id), `${f} filed under ${meta.topic_id}`);
    }
    assert.equal(await row(page, pi).locator('.node-badge[data-badge="isolated"]').count(), 1);
    assert.equal(await row(page, pp).locator('.node-badge').count(), 0);

    // Filed once: a second host on the same home keeps the same topics.
    await h.stop();
    const again = await host();
    const tree = JSON.parse((await again.call('ListProjectTree')).text);
    assert.deepEqual(tree[0].children.map((n) => n.topicId).sort(), [...legacy].sort());
    assert.deepEqual(readJson(projectsFile(ws)).globalTopics, legacy);
  });
});

test('saved sessions are renamed and prompts are recalled past the first page', async () => {
  await withHost(async ({ws, host, browser}) => {
    // Sixty prompts in two saved sessions of the global workspace: more than one page of the
    // prompt history.
    const globalRoot = path.join(ws.home, 'global-workspace');
    fs.mkdirSync(globalRoot, {recursive: true});
    const dir = sessionDirOf(ws, globalRoot);
    const prompts = Array.from({length: 60}, (_, i) => `prompt ${String(i).padStart(2, '0')}`);
    const older = path.join(dir, '20250106-090000.000000000-m1.jsonl');
    const newer = path.join(dir, '20250107-090000.000000000-m1.jsonl');
    writeTranscript(older, prompts.slice(0, 30));
    writeTranscript(newer, prompts.slice(30), T0 + 30 * minute);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);

    // The saved sessions, opened on demand; a rename changes the shown title.
    await page.click('.sidebar-sessions .sidebar-section-toggle');
    const sessionRow = (p) => page.locator(`.session-row[data-session-path="${p}"]`);
    await sessionRow(older).waitFor();
    await sessionRow(newer).waitFor();
    assert.equal(await sessionRow(older).locator('.session-label').textContent(), 'prompt 00');
    await sessionRow(older).locator('.session-rename').click();
    await sessionRow(older).locator('.rename-field').fill('Old work');
    await sessionRow(older).locator('.rename-field').press('Enter');
    await eventually(
        async () =>
            (await sessionRow(older).locator('.session-label').textContent()) === 'Old work',
        'the renamed session');
    const listed = await pageCall(page, 'ListSessions');
    assert.equal(listed.find((s) => s.path === older).title, 'Old work');
    // A refused rename (no session named) keeps the list.
    const refused = await pageCall(page, 'RenameSession', '', 'x');
    assert.ok(
        typeof refused.refused === 'string' && refused.refused.length > 0, JSON.stringify(refused));
    assert.deepEqual(await pageCall(page, 'ListSessions'), listed);

    // The home has no usable provider: its first-run screen is set aside for later.
    await page.click('[data-onboarding] [data-action="later"]');
    // ArrowUp in the empty composer: the newest prompt first, then older ones, past the first
    // page of 50; ArrowDown walks back to the draft.
    const box = page.locator('.composer-input');
    await box.click();
    const recalled = [];
    for (let i = 0; i < 55; i++) {
      const wanted = prompts[59 - i];
      await box.press('ArrowUp');
      await eventually(async () => (await box.inputValue()) === wanted, `the recall of ${wanted}`);
      recalled.push(await box.inputValue());
    }
    assert.deepEqual(recalled, prompts.slice(5).reverse());
    await box.press('ArrowDown');
    await eventually(async () => (await box.inputValue()) === prompts[6], 'one step back');
  });
});
