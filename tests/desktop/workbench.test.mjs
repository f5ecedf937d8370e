// The workbench target on the test host with the real App: a configured host of an OpenSSH
// server of the test's own on 127.0.0.1 (kestovan-test-sshd) is connected from the settings (its
// key accepted in the host-key dialog), then a workspace of it is opened from the title bar's
// switcher. The connect runs the system ssh client (through a wrapper of the test that points it
// at an ssh_config with an empty known_hosts, so its host-key question goes to the desktop's
// ask-pass answer, which knows the key the settings accepted) and uploads the built kestovan-cli
// (found as "kestovan" on the desktop's PATH). Before the host may spend the local model provider,
// the provider-trust dialog asks: a decline fails the connect with its text in the connect
// dialog; the next connect asks again, a reload of the page brings the waiting question back, and
// an allow makes the remote workspace the target the switcher shows, until it is disconnected.
//
// Environment (set by ctest): those of harness.mjs and test_sshd.mjs, and KESTOVAN_CLI_PATH.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, recordEvents, withHost} from './harness.mjs';
import {hostTable, withSshd} from './test_sshd.mjs';

const cliPath = process.env.KESTOVAN_CLI_PATH;

const WARNING =
    'This remote host will consume your local model API quota through the Provider Broker ' +
    'until disconnect. API keys never leave this machine.';

// The folder whose bin/ goes first on the host's PATH: "ssh" runs /usr/bin/ssh with the test's
// ssh_config (ssh reads the account's ~/.ssh from the password database, not from HOME), and
// "kestovan" is the built kestovan-cli, the program uploaded to the host.
function sshClientFiles(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, {recursive: true});
  const config = path.join(dir, 'ssh_config');
  const knownHosts = path.join(dir, 'known_hosts');
  fs.writeFileSync(knownHosts, '');
  fs.writeFileSync(
      config,
      `UserKnownHostsFile ${knownHosts}\nGlobalKnownHostsFile /dev/null\nIdentitiesOnly yes\n` +
          'IdentityAgent none\nUpdateHostKeys no\nConnectTimeout 30\n');
  fs.writeFileSync(
      path.join(bin, 'ssh'), `#!/bin/sh\nexec /usr/bin/ssh -F '${config}' "$@"\n`, {mode: 0o700});
  fs.symlinkSync(cliPath, path.join(bin, 'kestovan'));
  return {bin, knownHosts};
}

const label = (page) => page.getByTestId('workbench-switcher-label');

// Opens the connect dialog from the switcher and asks for workspace on host id.
async function connectFromSwitcher(page, id, workspace) {
  await page.getByTestId('workbench-switcher').click();
  await page.getByTestId('workbench-connect-open').click();
  const dialog = page.getByTestId('workbench-connect-dialog');
  await dialog.waitFor();
  await dialog.getByTestId('workbench-connect-host').selectOption(id);
  await dialog.getByTestId('workbench-connect-workspace').fill(workspace);
  await dialog.getByTestId('workbench-connect-submit').click();
  return dialog;
}

// Waits for the trust dialog and checks what it shows of the host.
async function trustDialog(page, id, sshd, workspace) {
  const dialog = page.getByTestId('provider-trust-dialog');
  // A connect that fails instead shows its error in the connect dialog: that is the failure.
  const failed = page.getByTestId('workbench-connect-error');
  // One wait for either, so that no wait is left running once the other has answered.
  await dialog.or(failed).first().waitFor();
  if (await dialog.count() === 0) assert.fail(`the connect failed: ${await failed.textContent()}`);
  assert.equal(await dialog.getAttribute('data-host-id'), id);
  assert.equal(
      (await dialog.getByTestId('provider-trust-fingerprint').textContent()).trim(),
      sshd.fingerprint);
  assert.equal(
      (await dialog.getByTestId('provider-trust-workspace').textContent()).trim(), workspace);
  const refs = await dialog.getByTestId('provider-trust-refs')
                   .locator('li')
                   .evaluateAll((items) => items.map((li) => li.dataset.ref));
  assert.deepEqual(refs, ['local/m1']);
  assert.equal((await dialog.getByTestId('provider-trust-warning').textContent()).trim(), WARNING);
  return dialog;
}

test('a workbench connect: trust declined, asked again across a reload, allowed', async () => {
  assert.ok(cliPath, 'KESTOVAN_CLI_PATH is not set (run the test through ctest)');
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const remote = path.join(ws.dir, 'remote');
    fs.mkdirSync(remote, {recursive: true});
    const ssh = sshClientFiles(path.join(ws.dir, 'ssh'));

    await withSshd({home: remote}, async (sshd) => {
      ws.appendConfig(
          hostTable('devbox', sshd, {identity_file: sshd.clientKey, serve_install: 'upload'}));
      const h = await host({env: {PATH: `${ssh.bin}:/usr/bin:/bin`}});
      const b = await browser();
      const {page} = b;
      await openPage(h, b);
      assert.equal((await label(page).textContent()).trim(), 'Local');

      // The built-in connection first: the workbench opens only on a host whose key was verified.
      await page.click('[data-action="open-settings"]');
      const section = page.getByTestId('remote-hosts-section');
      const row = section.locator('[data-testid="remote-host-row"][data-host-id="devbox"]');
      await row.getByTestId('remote-host-connect').click();
      const hostKey = page.getByTestId('remote-hostkey-dialog');
      await hostKey.waitFor();
      await hostKey.getByTestId('remote-hostkey-accept').click();
      await row.locator('[data-testid="remote-host-state"][data-state="connected"]').waitFor();

      const events = await recordEvents(page, h.token, ['remote:workbench-target']);
      const targetEvents = async (state) =>
          (await events()).filter(([, v]) => v.state === state).map(([, v]) => v);

      // Declined: the connect fails with the shell's text, shown as is, and the target stays local.
      const declined = `provider trust declined for host "devbox"`;
      let dialog = await connectFromSwitcher(page, 'devbox', remote);
      let trust = await trustDialog(page, 'devbox', sshd, remote);
      await trust.getByTestId('provider-trust-decline').click();
      await trust.waitFor({state: 'detached'});
      const error = dialog.getByTestId('workbench-connect-error');
      await error.waitFor();
      assert.equal((await error.textContent()).trim(), declined);
      assert.equal((await label(page).textContent()).trim(), 'Local');
      const failed = await eventually(
          async () => (await targetEvents('disconnected')).find((v) => v.error === declined),
          'the failed connect\'s target event');
      assert.equal(failed.kind, 'local');

      // Asked again (nothing was stored); a reload while it waits brings the question back.
      await dialog.getByTestId('workbench-connect-submit').click();
      await trustDialog(page, 'devbox', sshd, remote);
      // A new document (the same URL would only be a jump to its fragment).
      await page.goto('about:blank');
      await openPage(h, b);
      trust = await trustDialog(page, 'devbox', sshd, remote);
      assert.equal(await page.getByTestId('workbench-connect-dialog').count(), 0);
      await trust.getByTestId('provider-trust-allow').click();
      await trust.waitFor({state: 'detached'});
      // Connected, or a failure the banner shows (its text makes the assertion's message).
      const banner = page.getByTestId('workbench-disconnected-banner');
      await eventually(
          async () => (await label(page).textContent()).trim() === `devbox · ${remote}` ||
              (await banner.count()) > 0,
          'the switcher to show the remote workspace');
      assert.equal(await banner.count(), 0, await banner.textContent().catch(() => ''));
      assert.equal(await page.getByTestId('workbench-switcher').getAttribute('data-kind'), 'ssh');
      // ssh took the host key through the desktop's ask-pass answer.
      assert.notEqual(
          fs.readFileSync(ssh.knownHosts, 'utf8').trim(), '', 'ssh recorded no host key');

      // Disconnected from the switcher: local again, without a banner (nothing was lost).
      await page.getByTestId('workbench-switcher').click();
      await page.getByTestId('workbench-disconnect').click();
      await eventually(
          async () => (await label(page).textContent()).trim() === 'Local',
          'the switcher to show the local target');
      assert.equal(await page.getByTestId('workbench-disconnected-banner').count(), 0);
      await h.stop();
    });
  });
});
