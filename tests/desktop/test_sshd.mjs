// The remote-host tests' SSH server: the built kestovan-test-sshd (an OpenSSH sshd of the test's
// own on 127.0.0.1, with its own host key and an authorised client key), started and stopped by
// the test. It stops sshd when its standard input closes, so a test process that dies takes it
// along.
//
//   const sshd = await TestSshd.start({home, authorize: [pubKeyPath]});
//   ... sshd.port, sshd.user, sshd.clientKey, sshd.fingerprint ...
//   await sshd.stop();
//
// Environment (set by ctest): KESTOVAN_TEST_SSHD_PATH.
import {spawn} from 'node:child_process';

import {exitOf, WAIT_MS} from './harness.mjs';

const sshdPath = process.env.KESTOVAN_TEST_SSHD_PATH;

export class TestSshd {
  // home: every session's HOME and working folder; authorize: further public key files allowed
  // to log in. Resolves once sshd accepts connections.
  static async start({home = '', authorize = []} = {}) {
    if (!sshdPath)
      throw new Error('KESTOVAN_TEST_SSHD_PATH is not set (run the test through ctest)');
    const args = [];
    if (home) args.push('--home', home);
    for (const key of authorize) args.push('--authorize', key);
    const s = new TestSshd();
    s.output = '';
    s.child = spawn(sshdPath, args, {stdio: ['pipe', 'pipe', 'pipe']});
    const ready = await new Promise((resolve, reject) => {
      // A start that fails leaves no program behind holding its sshd.
      const fail = (err) => {
        s.child.kill('SIGTERM');
        reject(err);
      };
      const timer = setTimeout(
          () => fail(
              new Error(`kestovan-test-sshd printed nothing in ${WAIT_MS} ms:\n${s.output}`)),
          WAIT_MS);
      let out = '';
      s.child.stdout.setEncoding('utf8');
      s.child.stderr.setEncoding('utf8');
      s.child.stderr.on('data', (chunk) => {
        s.output += chunk;
      });
      s.child.stdout.on('data', (chunk) => {
        out += chunk;
        s.output += chunk;
        const nl = out.indexOf('\n');
        if (nl < 0) return;
        clearTimeout(timer);
        try {
          resolve(JSON.parse(out.slice(0, nl)));
        } catch (err) {
          fail(new Error(`kestovan-test-sshd printed no JSON line: ${out}`));
        }
      });
      s.child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`kestovan-test-sshd exited with ${code ?? signal}:\n${s.output}`));
      });
    });
    if (ready.error) {
      await exitOf(s.child);
      throw new Error(`kestovan-test-sshd failed: ${ready.error}`);
    }
    Object.assign(s, ready);
    return s;
  }

  // Closes its standard input and waits for it to stop sshd and end.
  async stop() {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    child.stdin.end();
    const status = await exitOf(child);
    if (status.code !== 0)
      throw new Error(`kestovan-test-sshd ended with ${JSON.stringify(status)}:\n${this.output}`);
  }
}

// Runs body(sshd) with a server started by TestSshd.start(options), stopped at the end (also on
// failure).
// A [[remote.hosts]] table of the user configuration.
export function hostTable(name, sshd, extra = {}) {
  const fields = {host: '127.0.0.1', port: sshd.port, user: sshd.user, ...extra};
  let text = `\n[[remote.hosts]]\nname = ${JSON.stringify(name)}\n`;
  for (const [k, v] of Object.entries(fields)) {
    text += `${k} = ${typeof v === 'number' ? v : JSON.stringify(v)}\n`;
  }
  return text;
}

export async function withSshd(options, body) {
  const sshd = await TestSshd.start(options);
  try {
    return await body(sshd);
  } finally {
    await sshd.stop();
  }
}
