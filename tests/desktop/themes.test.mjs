// The appearance on the test host with the real App: the theme gallery of the settings page
// activates a base style (by keyboard) and an official pack (by click), and the page's "--accent"
// as getComputedStyle reads it follows each; the pack's background image is served and painted,
// "switch off" brings the base style back, and a page opened afresh has the appearance before its
// first render.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, tabShowing, withHost} from './harness.mjs';

// The base styles' dark accents and the dark accent of the official pack "official-noir-gold".
// The first test starts from slate: graphite's accent is the style sheet's own default, so a
// page that painted nothing would pass for graphite.
const SLATE = '#5b9cf0';
const AURORA = '#3fd2b4';
const NOIR_GOLD = '#d4a93c';

const accent = (page) => page.evaluate(
    () => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());

const accentIs = (page, want, what) => eventually(async () => (await accent(page)) === want, what);

const readText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

test('the gallery activates a base style and an official pack, and the page repaints', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    ws.appendConfig('\n[desktop]\ntheme_style = "slate"\n');
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    assert.equal(await accent(page), SLATE);
    assert.equal(await page.getAttribute('html', 'data-theme-mode'), 'dark');

    await page.click('[data-action="open-settings"]');
    const gallery = page.locator('[data-settings] [data-theme-gallery]');
    await gallery.locator('[data-theme-id="official-noir-gold"]').waitFor();
    const ids = await gallery.locator('.theme-card').evaluateAll(
        (cards) => cards.map((c) => `${c.dataset.kind}:${c.dataset.themeId}`));
    assert.deepEqual(ids.slice(0, 6), [
      'base:graphite', 'base:aurora', 'base:slate', 'base:carbon', 'base:nocturne', 'base:amber',
    ]);
    assert.equal(ids.filter((id) => id.startsWith('official:')).length, 8);
    assert.equal(
        await gallery.locator('[data-theme-id="slate"] button').getAttribute('aria-pressed'),
        'true');

    // A base style by keyboard: Enter on its card.
    await gallery.locator('[data-theme-id="aurora"] button').focus();
    await page.keyboard.press('Enter');
    await accentIs(page, AURORA, 'the aurora accent');
    assert.match(readText(path.join(ws.home, 'config.toml')), /theme_style = "aurora"/);
    await eventually(
        async () => (await gallery.locator('[data-theme-id="aurora"] button')
                         .getAttribute('aria-pressed')) === 'true',
        'aurora marked active');

    // An official pack by click: its tokens, its density and corners, and its background.
    await gallery.locator('[data-theme-id="official-noir-gold"] button').click();
    await accentIs(page, NOIR_GOLD, 'the noir gold accent');
    const state = JSON.parse(readText(path.join(ws.state, 'desktop-theme-state.json')));
    assert.equal(Object.values(state).includes('official-noir-gold'), true, JSON.stringify(state));
    assert.equal(await page.getAttribute('html', 'data-theme-pack'), 'official-noir-gold');
    assert.equal(await page.getAttribute('html', 'data-theme-safe-area'), 'left');
    const image = await page.evaluate(
        () => getComputedStyle(document.body, '::before').backgroundImage);
    const url = /url\("?([^")]+)"?\)/.exec(image)?.[1] ?? '';
    assert.match(url, /\/__kestovan_theme_asset\/official-noir-gold\/[0-9a-f]{16}\/background\.webp$/);
    const served = await page.evaluate(async (u) => {
      const r = await fetch(u);
      return {status: r.status, type: r.headers.get('Content-Type'), size: (await r.arrayBuffer()).byteLength};
    }, url);
    assert.equal(served.status, 200);
    assert.equal(served.type, 'image/webp');
    assert.ok(served.size > 1000, `${served.size} bytes`);
    // The experience as the shell reports it agrees with what the page painted.
    const exp = await pageCall(page, 'GetThemeExperience');
    assert.equal(exp.activeThemeId, 'official-noir-gold');
    assert.equal(exp.effectiveStyle, 'carbon');

    // Switched off: the configured base style again, and no image.
    await gallery.locator('[data-action="disable-theme"]').click();
    await accentIs(page, AURORA, 'the aurora accent again');
    await eventually(
        async () => (await page.getAttribute('html', 'data-theme-background')) === null,
        'the background removed');
  });
});

test('a change from elsewhere and a page opened afresh both show the appearance', async () => {
  await withHost(async ({host, browser, vendor}) => {
    await vendor(chatScript());
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    assert.deepEqual(await pageCall(page, 'ActivateThemePack', 'official-noir-gold'), null);
    // The shell's event repaints the page without a reload.
    await accentIs(page, NOIR_GOLD, 'the pack painted on the change event');

    // A page opened afresh has the accent when the app first renders.
    const fresh = await b.context.newPage();
    await fresh.addInitScript(() => {
      new MutationObserver((_, observer) => {
        const app = document.getElementById('app');
        if (!app?.firstChild) return;
        window.__accentAtFirstRender =
            getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
        observer.disconnect();
      }).observe(document, {childList: true, subtree: true});
    });
    await fresh.goto(h.pageURL);
    await tabShowing(fresh);
    assert.equal(await fresh.evaluate(() => window.__accentAtFirstRender), NOIR_GOLD);
    await fresh.close();

    // A refused activation leaves the appearance as it is.
    const refused = await pageCall(page, 'ActivateThemePack', 'no-such-pack');
    assert.match(refused.refused ?? '', /theme "no-such-pack" is missing or invalid/);
    assert.equal(await accent(page), NOIR_GOLD);
  });
});
