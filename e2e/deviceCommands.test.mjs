// The interface's device command calls against real peers on loopback, through the real core: the OpenSSH
// server in front of the scripted Cisco CLI, our Telnet server in front of the scripted Huawei CLI, and snmpd.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { invokeCommand, startBridge, startBrowser, tempDir } from './bridge.mjs';

const launcher = process.env.KALVENOR_TEST_PEERS;
// The peers need root (the SSH server's test account); without it the suite is skipped.
const skip = !launcher ? 'KALVENOR_TEST_PEERS names the peer launcher' : process.getuid?.() !== 0 ? 'needs root' : false;

let peers;
let peerProcess;
let browser;
let data;
let bridge;
let page;

const exited = (child) => child.exitCode !== null || child.signalCode !== null;

/** Stops the launcher: end of its input, then SIGTERM, then SIGKILL; it stops its peers itself. */
function stopPeers(child) {
  return new Promise((done) => {
    if (!child || exited(child)) return done();
    const term = setTimeout(() => child.kill('SIGTERM'), 10000);
    const kill = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.once('exit', () => {
      clearTimeout(term);
      clearTimeout(kill);
      done();
    });
    child.stdin.end();
  });
}

function startPeers() {
  // Its error output is passed on through a pipe of our own rather than inherited, so a peer orphaned by a
  // failed start cannot hold the test runner's output open.
  const child = spawn(launcher, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stderr.pipe(process.stderr, { end: false });
  return new Promise((resolve, reject) => {
    // Starting sshd and snmpd beside the other suites can take a while on a busy machine.
    const timer = setTimeout(() => {
      // A peer left behind would keep this pipe open; the launcher stops its peers on SIGTERM.
      child.stdout.destroy();
      void stopPeers(child);
      reject(new Error('the peers did not start within 120 s'));
    }, 120000);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      child.stdout.destroy();
      child.stderr.destroy();
      reject(new Error(`the peer launcher exited with ${code ?? signal}`));
    });
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({ child, ready: JSON.parse(line) });
    });
  });
}

const command = (name, args) => invokeCommand(bridge, name, args);

/** Creates the device in the store and runs one of the page's device functions on the stored record. */
function onDevice(fn, record, ...args) {
  return page.evaluate(
    async ([name, fields, rest]) => {
      const kit = window.__kalvenorDevices;
      const created = await kit.createDevice(fields);
      const device = await kit.getDevice(created.id);
      try {
        return { ok: true, value: await kit[name](device, ...rest) };
      } catch (error) {
        return { ok: false, error: typeof error === 'string' ? error : error.message };
      }
    },
    [fn, record, args],
  );
}

before(async () => {
  if (skip) return;
  ({ child: peerProcess, ready: peers } = await startPeers());
  browser = await startBrowser();
  data = tempDir('kalvenor-device-commands-');
  bridge = await startBridge(data.path);
  await command('commercial_init_admin', { username: 'admin', password: 'Kalvenor#2026' });
  await command('commercial_login', { username: 'admin', password: 'Kalvenor#2026' });
  page = await browser.context.newPage();
  await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
  await page.waitForFunction(() => window.__kalvenorDevices !== undefined, null, { timeout: 30000 });
});

after(async () => {
  await page?.close();
  await bridge?.stop();
  await browser?.close();
  data?.remove();
  await stopPeers(peerProcess);
});

describe('device command calls against loopback peers', { skip }, () => {
  const ssh = () => ({
    host: '127.0.0.1',
    port: peers.ssh.port,
    username: peers.ssh.username,
    authMethod: 'password',
    password: peers.ssh.password,
    enablePassword: peers.ssh.enableSecret,
  });

  test('SSH: a Cisco device enters enable mode and reads paged output with paging off', async () => {
    const cases = [
      // [vendor, command, expected output part, raw output must not hold]
      ['Cisco', 'show privilege', 'Current privilege level is 15', null],
      ['思科', 'show running-config', 'hostname Router', '--More--'],
      // Not a Cisco device: the enable secret is not sent, the session stays at level 1.
      ['华为', 'show privilege', 'Current privilege level is 1', null],
    ];
    for (const [vendor, text, expected, absent] of cases) {
      const answer = await onDevice('executeDeviceCommand', { name: `r-${vendor}`, vendor, sshConfig: ssh() }, `  ${text} `);
      assert.ok(answer.ok, `${vendor} ${text}: ${answer.error}`);
      assert.equal(answer.value.success, true, `${vendor} ${text}: ${answer.value.error}`);
      assert.ok(answer.value.output.includes(expected), `${vendor} ${text}: ${answer.value.output}`);
      if (absent) assert.ok(!answer.value.raw_output.includes(absent), answer.value.raw_output);
    }
    const audits = await command('commercial_list_audit_logs', { actionFilter: 'ssh.execute' });
    assert.equal(audits.length, cases.length);
  });

  test('SSH: a wrong enable secret reaches the interface as the core words it', async () => {
    const answer = await onDevice('executeDeviceCommand', { vendor: 'cisco', sshConfig: { ...ssh(), enablePassword: 'wrong' } }, 'show privilege');
    assert.deepEqual(answer, { ok: false, error: 'Enable authentication failed' });
  });

  test('Telnet: a Huawei device answers after its paging-off command', async () => {
    const answer = await onDevice(
      'executeDeviceCommand',
      {
        vendor: '华为',
        telnetConfig: { host: '127.0.0.1', port: peers.telnet.port, username: peers.telnet.username, password: peers.telnet.password, timeout: 5 },
      },
      'display version',
    );
    assert.ok(answer.ok, answer.error);
    assert.equal(answer.value.success, true, answer.value.error);
    assert.match(answer.value.output, /VRP \(R\) software/);
  });

  test('SNMP: the topology interface collection reads the agent', async () => {
    const answer = await onDevice('collectTopologyInterfaces', {
      snmpConfig: { version: 'v2c', host: '127.0.0.1', port: peers.snmp.port, community: peers.snmp.community },
    });
    assert.ok(answer.ok, answer.error);
    assert.equal(answer.value.success, true, JSON.stringify(answer.value.errors));
    assert.ok(answer.value.interfaces.some((entry) => entry.name === 'lo'), JSON.stringify(answer.value.interfaces));

    const missing = await onDevice('collectTopologyInterfaces', { snmpConfig: { version: 'v3', host: '127.0.0.1' } });
    assert.deepEqual(missing, { ok: false, error: 'SNMPv3 配置缺少用户名' });
  });
});
