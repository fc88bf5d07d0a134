// Two devices sharing one notes folder through a real sync engine
// (Syncthing), each with its own Quirelle: the fixture of the two-device
// browser test, and, run as a program, the same setup started by hand.
//
// Each device has a home of its own under one temporary folder; the GUI and
// sync ports are free loopback ports picked at start; discovery, relays,
// NAT, usage reports and upgrades are off; conflict copies are on
// (maxConflicts) and the watcher's delay is one second.
//
//   node tests/e2e/sync/devices.mjs <path-to-quirelle>
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const syncthing = process.env.QUIRELLE_SYNCTHING || 'syncthing';
const kFolder = 'notes';

/** Whether the sync engine can be run here. */
export function haveSyncthing() {
  try {
    execFileSync(syncthing, ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** A loopback port free at this moment. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {net.AddressInfo} */ (srv.address());
      srv.close(() => resolve(port));
    });
  });
}

/** @param {string} text @param {string} tag @param {string} value */
function setOption(text, tag, value) {
  const re = new RegExp(`<${tag}>[^<]*</${tag}>`);
  if (!re.test(text)) throw new Error('no <' + tag + '> in the generated configuration');
  return text.replace(re, `<${tag}>${value}</${tag}>`);
}

/** @param {string} s */
function xmlEscape(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
}

/**
 * Makes one device: its home (keys and configuration, written by the engine
 * itself, then narrowed to loopback) and its notes folder.
 * @param {string} root
 * @param {string} name
 */
async function makeDevice(root, name) {
  const home = path.join(root, name, 'syncthing');
  const dir = path.join(root, name, 'notes');
  fs.mkdirSync(path.join(dir, '.stfolder'), { recursive: true });
  // It prints the new device's ID on one stream and its log on the other.
  const gen = spawnSync(syncthing, ['generate', '--home=' + home, '--no-default-folder'], { encoding: 'utf8' });
  const out = gen.stdout + gen.stderr;
  const m = /Device ID: (\S+)/.exec(out);
  if (!m) throw new Error('syncthing generate printed no device ID:\n' + out);
  const guiPort = await freePort();
  const syncPort = await freePort();
  const config = fs.readFileSync(path.join(home, 'config.xml'), 'utf8');
  const apiKey = /<apikey>([^<]+)<\/apikey>/.exec(config);
  if (!apiKey) throw new Error('no API key in the generated configuration');
  return { name, home, dir, id: m[1], guiPort, syncPort, apiKey: apiKey[1], config, proc: null, stderr: '' };
}

/**
 * Writes a device's configuration: loopback only, the other device as its
 * only peer, and one shared folder with conflict copies on.
 * @param {any} dev
 * @param {any} peer
 */
function configure(dev, peer) {
  let c = dev.config;
  c = c.replace(/(<gui[^>]*>\s*<address>)[^<]*(<\/address>)/, `$1127.0.0.1:${dev.guiPort}$2`);
  c = setOption(c, 'listenAddress', `tcp://127.0.0.1:${dev.syncPort}`);
  for (const tag of ['globalAnnounceEnabled', 'localAnnounceEnabled', 'relaysEnabled', 'natEnabled', 'crashReportingEnabled', 'startBrowser']) {
    c = setOption(c, tag, 'false');
  }
  c = setOption(c, 'urAccepted', '-1');
  c = setOption(c, 'autoUpgradeIntervalH', '0');
  // The folder starts from the engine's own defaults for a folder, so that
  // nothing is left at a zero value by omission.
  const defaults = /<defaults>\s*(<folder[\s\S]*?<\/folder>)/.exec(c);
  if (!defaults) throw new Error('no default folder in the generated configuration');
  const devices = [dev, peer].map((d) => `<device id="${d.id}" introducedBy=""></device>`).join('');
  let folder = defaults[1]
    .replace(/<folder id="" label="" path="[^"]*"/, `<folder id="${kFolder}" label="${kFolder}" path="${xmlEscape(dev.dir)}"`)
    .replace(/fsWatcherDelayS="\d+"/, 'fsWatcherDelayS="1"')
    .replace(/<device id="[^"]*" introducedBy="">[\s\S]*?<\/device>/, devices);
  folder = setOption(folder, 'maxConflicts', '10');
  const peerDevice = `<device id="${peer.id}" name="${peer.name}" compression="metadata" introducer="false" skipIntroductionRemovals="false" introducedBy=""><address>tcp://127.0.0.1:${peer.syncPort}</address><paused>false</paused><autoAcceptFolders>false</autoAcceptFolders></device>`;
  c = c.replace(/(<configuration[^>]*>)/, `$1\n    ${folder}\n    ${peerDevice}`);
  fs.writeFileSync(path.join(dev.home, 'config.xml'), c);
}

/** Starts a device's engine. @param {any} dev */
function serve(dev) {
  dev.proc = spawn(syncthing, ['serve', '--home=' + dev.home, '--no-browser', '--no-restart', '--no-upgrade'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, STNOUPGRADE: '1', STNODEFAULTFOLDER: '1' },
  });
  dev.proc.stderr.on('data', (d) => {
    dev.stderr = (dev.stderr + d).slice(-20000);
  });
  dev.exited = new Promise((resolve) => dev.proc.on('exit', resolve));
}

/**
 * One REST call to a device's engine.
 * @param {any} dev @param {string} what
 */
export async function rest(dev, what) {
  const res = await fetch(`http://127.0.0.1:${dev.guiPort}${what}`, { headers: { 'X-API-Key': dev.apiKey } });
  if (!res.ok) throw new Error(`${dev.name}: ${what} answered ${res.status}`);
  return res.json();
}

/**
 * Resolves once `test` gives a true value, asking again every 50 ms (the
 * engine tells of its state only when asked); fails after `ms`.
 * @template T
 * @param {() => T|Promise<T>} test
 * @param {number} ms
 * @param {string} what
 * @returns {Promise<T>}
 */
export async function until(test, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    let got;
    try {
      got = await test();
    } catch {
      got = undefined;
    }
    if (got) return got;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * Starts two connected devices under a fresh temporary folder and resolves
 * once each sees the other and the shared folder is idle on both.
 * `stop()` ends both engines and removes the folder.
 */
export async function startDevices() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-devices-'));
  const a = await makeDevice(root, 'laptop');
  const b = await makeDevice(root, 'desktop');
  configure(a, b);
  configure(b, a);
  serve(a);
  serve(b);
  const pair = { root, a, b };
  pair.stop = async () => {
    for (const d of [a, b]) if (d.proc && d.proc.exitCode === null) d.proc.kill('SIGTERM');
    await Promise.all([a, b].map((d) => d.exited));
    fs.rmSync(root, { recursive: true, force: true });
  };
  try {
    for (const [d, peer] of [
      [a, b],
      [b, a],
    ]) {
      await until(async () => (await rest(d, '/rest/system/connections')).connections[peer.id]?.connected, 60000, `${d.name} to connect (${d.stderr.slice(-2000)})`);
      await until(async () => (await rest(d, `/rest/db/status?folder=${kFolder}`)).state === 'idle', 60000, `${d.name}'s folder to be idle`);
    }
  } catch (err) {
    await pair.stop();
    throw err;
  }
  return pair;
}

// Started by hand: two devices, each with its own Quirelle, until Ctrl+C.
if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const bin = process.argv[2];
  if (!bin) {
    console.error('usage: node devices.mjs <path-to-quirelle>');
    process.exit(2);
  }
  const pair = await startDevices();
  const apps = [];
  for (const d of [pair.a, pair.b]) {
    const state = path.join(pair.root, d.name, 'state');
    const proc = spawn(bin, ['-no-browser', '-port', '0', '-dir', d.dir], {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { ...process.env, XDG_STATE_HOME: state },
    });
    apps.push(proc);
    let out = '';
    const url = await new Promise((resolve, reject) => {
      proc.stdout.on('data', (chunk) => {
        out += chunk;
        const m = /^Open in the browser: (\S+)$/m.exec(out);
        if (m) resolve(m[1]);
      });
      proc.on('exit', () => reject(new Error('quirelle ended:\n' + out)));
    });
    console.log(`${d.name}: notes in ${d.dir}\n  Quirelle  ${url}\n  Syncthing http://127.0.0.1:${d.guiPort}/ (API key ${d.apiKey})`);
  }
  console.log('Both devices are connected. Ctrl+C stops them and removes their folders.');
  const end = async () => {
    for (const p of apps) p.kill('SIGTERM');
    await pair.stop();
    process.exit(0);
  };
  process.on('SIGINT', end);
  process.on('SIGTERM', end);
}
