// Every page and its main dialogs in each interface language, read as rendered: in English no Han character (the
// fixture's own texts hold none; its stored vendor and device type are the values the device form stores, which the
// page words), in Chinese no English word of the interface's own (names of products, protocols, vendors and units,
// and the fixture's own texts, are the operator's or the device's). A failure lists each page with the texts found.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { callService, freePort, pageOpenMs, peersSkip, refusingPort, setLanguage, sshPasswordSettings, takeNotice, useBridgeSuite } from './bridge.mjs';

const byTestId = (id) => `[data-testid="${id}"]`;
const HAN = /\p{Script=Han}/u;
// The language picker names each language in its own words, and its codes.
const OWN_NAMES = ['中文'];
const LANGUAGE_CODES = /\b(?:zh-CN|en-US)\b/g;
// phpIPAM's own names of its API's sign-in modes and their fields, as its settings show them.
const PEER_TERMS = /SSL with (?:App code|User) token|App ID|App(?=代码)|User token/g;

// Latin words a Chinese interface keeps: products, protocols, vendors, file formats and units. Words in capitals
// (SSH, SNMP, VLAN, CPU) are abbreviations and pass by themselves.
const KEPT_LATIN = new Set(
  [
    'Kalvenor',
    'NetBox',
    'phpIPAM',
    'Linux',
    'Windows',
    'Telnet',
    'Huawei',
    'Cisco',
    'Juniper',
    'Nokia',
    'Arista',
    'Ruijie',
    'Fortinet',
    'Markdown',
    'Excel',
    'OpenAI',
    'Ollama',
    'DeepSeek',
    'Anthropic',
    'Claude',
    'Qwen',
    'Azure',
    'Gemini',
    'Google',
    'Moonshot',
    'Zhipu',
    'Token',
    'token',
    'https',
    'http',
    'ms',
    'dBm',
    'Mistral',
    'vLLM',
    'OpenRouter',
    'AIHubMix',
    'Webhook',
    'Embedding',
    'Reranker',
    'Content-Type',
    // Keys on the keyboard.
    'Enter',
    'Shift',
    'Ctrl',
    'Esc',
    // The language picker names English in its own words.
    'English',
    // A vendor's stacking technology.
    'StackWise',
    // A model name offered as an example.
    'gpt',
  ].map((word) => word.toLowerCase()),
);

// Words a Chinese screen keeps only where it shows them: a provider's plan and key names, the privileged CLI mode of
// a vendor, the asset kind "Web", the IP sources' own status values, and the audit log's targets, shown as the core
// recorded them where they have no label.
const SCREEN_WORDS = {
  'settings: models': ['coding', 'plan', 'key'],
  'settings: appearance': ['key'],
  'devices: ssh templates': ['enable'],
  'devices: add form': ['web'],
  'devices: edit form': ['web'],
  'ipam: add': ['active', 'reserved', 'alive'],
  'settings: audit': ['device', 'ssh', 'data_backup', 'enterprise'],
  // Keywords a layer matches device names by, offered as examples of what an operator types.
  'topology: layers': ['mgmt', 'oob'],
};

// An interface text's key shown in its place (a word missing from the tables): lower-case dotted words, three or more.
const KEY_SHAPED = /\b[a-z]\w*(?:\.\w+){2,}\b/g;
// Dotted names that are no keys: an address in a URL or mail, a host or a file name.
const NOT_KEYS = /\S+:\/\/\S+|\S+@\S+/g;
// A version (the window's own, "v1.2.11").
const VERSION = /^v\d+(?:\.\d+)+$/;
const HOST_OR_FILE = /\.(?:com|net|org|cn|io|local|lan|internal|arpa|example|test|json|csv|md|txt|xlsx|log|conf|cfg|pem|crt|zip)$/;

/** Raw keys of the interface's texts shown instead of words. */
const keyTokens = (lines) =>
  lines.flatMap((line) =>
    (line.replace(NOT_KEYS, ' ').match(KEY_SHAPED) ?? [])
      .filter((token) => !HOST_OR_FILE.test(token) && !VERSION.test(token))
      .map((token) => `${token}  ⟵  ${line.slice(0, 120)}`),
  );

// The fixture's own texts: names and models the operator typed.
const FIXTURE = {
  devices: [
    { name: 'core-sw1', ip: '10.20.0.1', vendor: '华为', model: 'S5735', deviceType: '接入交换机', group: 'floor-one' },
    { name: 'edge-rt1', ip: '10.20.0.2', vendor: '思科', model: 'ISR4331', deviceType: '路由器', group: 'wan' },
    { name: 'db-host', ip: '10.20.0.3', vendor: 'Linux', model: 'R740', deviceType: 'Linux 服务器', group: 'servers' },
  ],
};
// The operator's texts: the fixture's, the user name the loopback peers take, and the account signed in (also the
// refusing router's user name).
const FIXTURE_TEXTS = new Set(
  [...FIXTURE.devices.flatMap((device) => [device.name, device.model, device.group]), 'kalvenor-test', 'admin'].map((text) => text.toLowerCase()),
);

/** The texts a person reads on the page now: the rendered text, and the placeholders and tooltips of what shows. */
function shownTexts(page) {
  return page.evaluate(() => {
    const texts = [document.body.innerText];
    for (const element of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      for (const name of ['placeholder', 'title']) {
        const value = element.getAttribute(name);
        if (value) texts.push(value);
      }
    }
    return texts
      .join('\n')
      .split('\n')
      .map((line) => line.trim())
      .filter(Boolean);
  });
}

/** The lines that hold a Han character (the language names aside). */
const hanLines = (lines) => lines.filter((line) => HAN.test(OWN_NAMES.reduce((text, name) => text.replaceAll(name, ''), line)));

/** The interface's own English words in a Chinese screen: Latin words of 3+ letters not in capitals, kept or typed. */
function englishWords(lines, screen) {
  const allowed = new Set(SCREEN_WORDS[screen] ?? []);
  const found = new Set();
  for (const line of lines) {
    // A file name, an address, a template's placeholder or a device command is the operator's or the device's.
    const words = line
      .replace(/\{\{\w+\}\}/g, ' ')
      .replace(LANGUAGE_CODES, ' ')
      .replace(PEER_TERMS, ' ')
      .replace(DEVICE_COMMANDS, ' ')
      .replace(/\S*[./:@_\\]\S*/g, ' ');
    for (const word of words.match(/[A-Za-z][A-Za-z0-9'-]+/g) ?? []) {
      const bare = word.replace(/['-]+$/, '');
      // Abbreviations (SSH, VLAN), versions and models (SNMPv3) and field names (outputSchema) are no words of the interface.
      if (bare.length < 3 || bare === bare.toUpperCase() || /\d/.test(bare) || /[a-z][A-Z]/.test(bare)) continue;
      const lower = bare.toLowerCase();
      if (KEPT_LATIN.has(lower) || allowed.has(lower) || FIXTURE_TEXTS.has(word.toLowerCase()) || FIXTURE_TEXTS.has(lower)) continue;
      found.add(`${bare}  ⟵  ${line.slice(0, 120)}`);
    }
  }
  return [...found];
}

// A device command as the collection sends it (its vendors' verbs and the words of their objects), so that a phrase
// of the interface that starts with "show" is still read.
const COMMAND_WORDS =
  'address-table|alarms|all|arp|bfd|bgp|brief|cdp|chassis|clock|configuration|cpu|cpu-usage|css|current-configuration|description|descriptions|detail|device|diagnosis|diagnostics|dual|elabel|environment|ethernet-switching|fan|hardware|include|interface|interfaces|inventory|ip|irf|last|link|lldp|log|logbuffer|logging|mac|mac-address|manuinfo|match|member|memory|memory-usage|messages|neighbor|neighbors|no-more|no-resolve|ntp|ntp-service|optical|optics|peer|port|power|processes|route|routing-engine|routing-table|running-config|saved-configuration|session|slot|split|stack|stack-ports|status|switch|system|table|terse|topology|transceiver|vc|ver|verbose|version|virtual';
const DEVICE_COMMANDS = new RegExp(`\\b(?:display|show)(?: (?:${COMMAND_WORDS}|[|]|\\S*\\d\\S*))+(?![\\w-])`, 'g');

const skip = peersSkip;
const suite = useBridgeSuite({ prefix: 'kalvenor-page-words-', peers: [], skip });
let browser;
let bridge;
let page;

before(async () => {
  if (skip) return;
  const { peers, ...started } = await suite.ready;
  ({ browser, bridge } = started);
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.goto(`${bridge.url}/?token=${bridge.token}#/device-management`);
  await page.waitForFunction(() => window.__kalvenorDevices !== undefined && window.__kalvenorCollection !== undefined, null, { timeout: pageOpenMs });
  // The switch and the server answer from the loopback peers, the router's port refuses: each is collected once, so
  // the result and history dialogs show a full run, a run with failed steps and one that never connected.
  const connections = {
    'core-sw1': sshPasswordSettings(peers.sshHuawei),
    'db-host': sshPasswordSettings(peers.sshLinux),
    'edge-rt1': { host: '127.0.0.1', port: await refusingPort(), username: 'admin', password: 'pw', authMethod: 'password' },
  };
  await page.evaluate(
    async ({ devices, connections }) => {
      const store = window.__kalvenorDevices;
      const kit = window.__kalvenorCollection;
      /** @type {Record<string, string>} */
      const ids = {};
      for (const device of devices) {
        const created = await store.createDevice({
          name: device.name,
          ip: device.ip,
          vendor: device.vendor,
          model: device.model,
          deviceType: device.deviceType,
          status: 'online',
          metadata: { deviceGroup: device.group },
          ...(device.vendor === 'Linux' ? { assetKind: 'linux', osType: 'linux' } : {}),
          sshConfig: connections[device.name],
        });
        ids[device.name] = created.id;
        const result = await kit.collectDevice(await store.getDevice(created.id), {});
        await store.saveCollectionSnapshot(created.id, kit.buildCollectionSnapshot(result, `snap-${device.name}`));
      }
      // The switch's last inspection report as a run in Chinese stored it (its status in Chinese); the model's own
      // texts are the fixture's words.
      await store.updateDevice(ids['core-sw1'], {
        healthScore: 72,
        healthReport: {
          score: 72,
          status: '警告',
          timestamp: new Date().toISOString(),
          issues: [
            { severity: 'critical', category: 'security', description: 'S5735', recommendation: 'core-sw1', fixScript: 'display version' },
            { severity: 'warning', category: 'reliability', description: 'floor-one', recommendation: 'S5735' },
          ],
          baselineCompliance: {
            passed: 1,
            failed: 1,
            notChecked: 1,
            details: [
              { item: 'S5735', status: 'pass', description: 'core-sw1' },
              { item: 'floor-one', status: 'fail', description: 'S5735' },
              { item: 'core-sw1', status: 'not_checked', description: 'floor-one' },
            ],
          },
        },
      });
    },
    { devices: FIXTURE.devices, connections },
  );
});

/** Clicks each selector in turn (each waited for), then waits for `shown`. */
async function clickThrough(selectors, shown) {
  for (const selector of selectors) await page.click(selector, { timeout: pageOpenMs });
  await page.waitForSelector(shown, { timeout: pageOpenMs });
}

/** Opens the collection history of the device named `name` from its detail panel. */
async function openHistory(name) {
  await page.click(`${byTestId('device-row')} >> text=${name}`);
  await page.click(byTestId('collection-history-open'));
  await page.waitForSelector(byTestId('history-entry'), { timeout: pageOpenMs });
}

/** Opens the stored result of the device named `name` and reads each of its tabs. */
async function readResult(name, read) {
  await openHistory(name);
  await page.click(byTestId('history-entry'));
  await page.waitForSelector(byTestId('collection-result'), { timeout: pageOpenMs });
  const tabs = await page.locator(`${byTestId('collection-result')} [role="tab"]`).count();
  for (let index = 0; index < tabs; index += 1) {
    await page
      .locator(`${byTestId('collection-result')} [role="tab"]`)
      .nth(index)
      .click();
    await read();
  }
}

/** The language the page shows now. */
const pageLanguage = () => page.evaluate(() => document.documentElement.lang);

/** Runs a script on the switch and the refusing router from the batch page, as a person does, until the job ends. */
async function runBatchJob(read) {
  for (const name of ['core-sw1', 'edge-rt1']) await page.locator('li', { hasText: name }).locator(byTestId('batch-device')).check();
  await page.fill(byTestId('batch-script'), 'display version');
  await page.click(byTestId('batch-start'));
  await page.waitForSelector(`${byTestId('batch-job')}:not([data-status="running"])`, { timeout: pageOpenMs });
  await read();
  // Each device's log holds the devices' own output, read in English only (as the collection views are).
  if ((await pageLanguage()) !== 'en-US') return;
  const toggles = page.locator(byTestId('batch-result-toggle'));
  for (let index = 0; index < (await toggles.count()); index += 1) await toggles.nth(index).click();
  await page.waitForSelector(byTestId('batch-result-log'), { timeout: pageOpenMs });
}

// The data directory's enterprise record while the enterprise console is read: this node as a master.
const ENTERPRISE_RECORD = { path: 'enterprise-mode.json', key: 'enterpriseModeConfig' };
let usageRecord;

async function openEnterpriseConsole() {
  await callService(bridge, 'store', 'load', { path: ENTERPRISE_RECORD.path, defaults: {} });
  usageRecord = await callService(bridge, 'store', 'get', ENTERPRISE_RECORD);
  const master = { ...(usageRecord ?? {}), customerMode: 'enterprise', nodeRole: 'master', masterPort: await freePort() };
  await callService(bridge, 'store', 'set', { ...ENTERPRISE_RECORD, value: master });
  await callService(bridge, 'store', 'save', { path: ENTERPRISE_RECORD.path });
  await page.goto('about:blank');
  await page.goto(`${bridge.url}/?token=${bridge.token}#/settings?tab=enterprise`);
  await page.waitForSelector(byTestId('enterprise-tab'), { timeout: pageOpenMs });
  // The console has read the service's state once its fingerprint shows; a pairing code fills its list.
  await page.waitForFunction(() => /^[0-9a-f]{64}$/.test(document.querySelector('[data-testid="enterprise-fingerprint"]')?.textContent ?? ''), null, {
    timeout: pageOpenMs,
  });
  await page.click(byTestId('enterprise-generate-code'));
  await takeNotice(page);
  await page.waitForSelector(byTestId('enterprise-code'), { timeout: pageOpenMs });
}

async function closeEnterpriseConsole() {
  // The master service the console started is stopped through its own control before the node's mode is put back.
  const stop = page.locator(byTestId('enterprise-stop'));
  if ((await stop.count()) > 0) {
    await stop.click();
    await takeNotice(page);
    await page.waitForSelector(byTestId('enterprise-start'), { timeout: pageOpenMs });
  }
  await callService(bridge, 'store', 'load', { path: ENTERPRISE_RECORD.path, defaults: {} });
  if (usageRecord === undefined || usageRecord === null) await callService(bridge, 'store', 'delete', ENTERPRISE_RECORD);
  else await callService(bridge, 'store', 'set', { ...ENTERPRISE_RECORD, value: usageRecord });
  await callService(bridge, 'store', 'save', { path: ENTERPRISE_RECORD.path });
}

/**
 * The screens to read, each opened from a fresh document in the stored language: a page by its route, and the
 * dialogs opened from it. `open` reads through its `read` argument where a dialog has several views; the collection
 * views are read in English only, since in Chinese what they show in English is the devices' own output.
 */
/** @typedef {{ name: string, route: string, ready: string, languages?: string[], open?: (read: () => Promise<void>) => Promise<unknown>, close?: () => Promise<unknown> }} Screen */
/** @type {Screen[]} */
const SCREENS = [
  { name: 'workbench', route: 'operations-workbench', ready: byTestId('workbench-page') },
  { name: 'devices', route: 'device-management', ready: byTestId('device-row') },
  {
    name: 'devices: detail panel',
    route: 'device-management',
    ready: byTestId('device-row'),
    open: async () => {
      await page.click(`${byTestId('device-row')} >> text=core-sw1`);
      await page.waitForSelector(byTestId('device-details'), { timeout: pageOpenMs });
    },
  },
  {
    name: 'devices: add form',
    route: 'device-management',
    ready: byTestId('add-device'),
    open: async () => {
      await page.click(byTestId('add-device'));
      await page.waitForSelector('[role="dialog"]', { timeout: pageOpenMs });
    },
  },
  ...FIXTURE.devices.flatMap(({ name }) => [
    { name: `devices: collection history of ${name}`, route: 'device-management', ready: byTestId('device-row'), open: () => openHistory(name) },
    {
      name: `devices: collection result of ${name}`,
      route: 'device-management',
      ready: byTestId('device-row'),
      languages: ['en-US'],
      open: (read) => readResult(name, read),
    },
  ]),
  {
    name: 'devices: edit form',
    route: 'device-management',
    ready: byTestId('device-row'),
    open: () => clickThrough([`${byTestId('device-row')}:has-text("core-sw1") ${byTestId('row-edit')}`], '[role="dialog"]'),
  },
  {
    name: 'devices: configuration dialog',
    route: 'device-management',
    ready: byTestId('device-row'),
    open: () => clickThrough([`${byTestId('device-row')} >> text=core-sw1`, byTestId('open-configuration')], '[role="dialog"]'),
  },
  {
    name: 'devices: inspection without a model',
    route: 'device-management',
    ready: byTestId('device-row'),
    open: () => clickThrough([`${byTestId('device-row')} >> text=core-sw1`, byTestId('open-inspection')], '[role="alertdialog"]'),
  },
  {
    name: 'devices: inspection of the unreachable router',
    route: 'device-management',
    ready: byTestId('device-row'),
    // A model is set up (never asked: the router's collection fails first), so the inspection runs in the
    // background: the notice that it went there, then its card, waiting to try again (a refused connection may pass)
    // or failed with the collection's lines.
    open: async (read) => {
      const port = await refusingPort();
      await page.evaluate(
        (base) =>
          window.__kalvenorModels.saveProviderConfig('custom', {
            ...window.__kalvenorModels.defaultProviderConfig('custom'),
            apiKey: 'k',
            baseUrl: base,
            modelName: 'kalvenor-test',
            enabled: true,
            is_default: true,
          }),
        `http://127.0.0.1:${port}/v1`,
      );
      await clickThrough([`${byTestId('device-row')} >> text=edge-rt1`, byTestId('open-inspection')], '[role="alertdialog"]');
      await read();
      await takeNotice(page);
      await page.waitForSelector(`${byTestId('inspection-panel')}:is([data-status="retry_wait"], [data-status="failed"])`, { timeout: pageOpenMs });
    },
    close: async () => {
      await page.evaluate(() => window.__kalvenorModels.deleteProviderConfig('custom'));
      // The card stays over every page until it is put away, as a person does once it is read: a task still waiting
      // to try again is cancelled first, else it stays active in the browser's storage and runs again on every load.
      const cancel = page.locator(byTestId('inspection-cancel'));
      // (It may end by itself meanwhile, taking the control away: what counts is how it ended, checked below.)
      if ((await cancel.count()) > 0) await cancel.click({ timeout: 5000 }).catch(() => undefined);
      const ended = `${byTestId('inspection-panel')}:is([data-status="failed"], [data-status="cancelled"], [data-status="completed"])`;
      if ((await page.locator(byTestId('inspection-panel')).count()) > 0) {
        await page.waitForSelector(ended, { timeout: pageOpenMs });
        await page.click(byTestId('inspection-panel-corner'));
      }
      await page.waitForFunction(
        () => !window.__kalvenorInspection.runtime.getSnapshot().tasks.some((task) => ['queued', 'running', 'retry_wait'].includes(task.status)),
        null,
        { timeout: pageOpenMs },
      );
    },
  },
  {
    name: 'devices: inspection report',
    route: 'device-management',
    ready: byTestId('device-row'),
    open: async (read) => {
      await clickThrough([`${byTestId('device-row')}:has-text("core-sw1") ${byTestId('health-score')}`], byTestId('health-report'));
      for (const tab of ['overview', 'issues', 'baseline']) {
        await page.click(byTestId(`report-tab-${tab}`));
        await read();
      }
    },
  },
  {
    name: 'devices: more menu',
    route: 'device-management',
    ready: byTestId('device-row'),
    open: () => clickThrough([byTestId('more-menu')], byTestId('more-menu-panel')),
  },
  ...['command-templates', 'ai-prompts', 'ssh-templates', 'telnet-templates', 'snmp-templates', 'scheduled-backup', 'task-history', 'data-source'].map(
    (item) => ({
      name: `devices: ${item.replace(/-/g, ' ')}`,
      route: 'device-management',
      ready: byTestId('device-row'),
      // The task history is a side panel, the others dialogs.
      open: () => clickThrough([byTestId('more-menu'), byTestId(`menu-${item}`)], item === 'task-history' ? byTestId('task-history') : '[role="dialog"]'),
    }),
  ),
  {
    name: 'workbench: memory panel',
    route: 'operations-workbench',
    ready: byTestId('workbench-page'),
    // One memory entry and one policy, so that both lists show their lines.
    open: async () => {
      await page.evaluate(async () => {
        const wb = window.__kalvenorWorkbench;
        const now = new Date().toISOString();
        await wb.contextMemoryClient().saveEnvironmentMemory(
          wb.makeCandidate({
            id: 'memory-page-words',
            subjectType: 'device',
            subjectId: 'core-sw1',
            predicate: 'device.model',
            value: { statement: 'S5735' },
            sourceType: 'business_database',
            sourceRefs: ['asset:core-sw1'],
            confidence: 0.9,
            observedAt: now,
          }),
        );
      });
      await clickThrough([byTestId('wb-memory-toggle')], `${byTestId('wb-memory-body')}[data-loaded="true"]`);
      await clickThrough([byTestId('wb-policy-ssh')], byTestId('wb-policy'));
      await page.waitForSelector('[data-memory-id="memory-page-words"]', { timeout: pageOpenMs });
    },
  },
  { name: 'topology', route: 'topology-management', ready: '.kv-topo-page, .kv-topo-refused' },
  ...[
    ['layers', byTestId('topology-layers')],
    ['new link', byTestId('topology-new-link')],
  ].map(([dialog, button]) => ({
    name: `topology: ${dialog}`,
    route: 'topology-management',
    ready: `${button}:not([disabled])`,
    open: () => clickThrough([button], '[role="dialog"]'),
  })),
  {
    name: 'topology: device pool',
    route: 'topology-management',
    ready: byTestId('topology-pool'),
    open: () => clickThrough([byTestId('topology-pool')], '.kv-topo-pool'),
  },
  { name: 'ipam', route: 'ipam-management', ready: byTestId('ipam-page') },
  ...['ipam-add', 'ipam-data-sources', 'ipam-scan-subnet'].map((button) => ({
    name: `ipam: ${button.slice(5).replace(/-/g, ' ')}`,
    route: 'ipam-management',
    ready: byTestId('ipam-page'),
    open: () => clickThrough([byTestId(button)], '[role="dialog"]'),
  })),
  { name: 'batch deployment', route: 'batch-deployment', ready: byTestId('batch-page') },
  { name: 'batch deployment: a job', route: 'batch-deployment', ready: byTestId('batch-device'), open: runBatchJob },
  {
    name: 'batch deployment: upload',
    route: 'batch-deployment',
    ready: byTestId('batch-mode-upload'),
    open: () => clickThrough([byTestId('batch-mode-upload')], byTestId('batch-start-upload')),
  },
  { name: 'knowledge base', route: 'knowledge-base', ready: byTestId('knowledge-page') },
  ...['appearance', 'notifications', 'models', 'users', 'audit', 'data', 'update'].map((tab) => ({
    name: `settings: ${tab}`,
    route: `settings?tab=${tab}`,
    ready: `${byTestId(`settings-tab-${tab}`)}[aria-selected="true"]`,
  })),
  // The enterprise console of a master node, with a pairing code; the node is back in its own mode afterwards.
  {
    name: 'settings: enterprise',
    route: 'settings?tab=appearance',
    ready: byTestId('settings-tab-appearance'),
    open: openEnterpriseConsole,
    close: closeEnterpriseConsole,
  },
];

/** Opens each screen in `language` and answers, per screen, what `find` picks out of its texts. */
async function readScreens(language, find) {
  await setLanguage(bridge, language);
  const found = [];
  for (const screen of SCREENS) {
    if (screen.languages && !screen.languages.includes(language)) continue;
    await page.goto('about:blank');
    await page.goto(`${bridge.url}/?token=${bridge.token}#/${screen.route}`);
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language, { timeout: pageOpenMs });
    await page.waitForSelector(screen.ready, { timeout: pageOpenMs });
    const picked = new Set();
    const read = async () => {
      // What the page fills in once the core answered: loading states have gone.
      await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: pageOpenMs }).catch(() => undefined);
      await page.waitForTimeout(300);
      for (const text of find(await shownTexts(page), screen.name)) picked.add(text);
    };
    // A dialog of several views reads each as it opens them; every screen is read as it is left.
    try {
      await screen.open?.(read);
      await read();
    } catch (error) {
      throw new Error(`${screen.name} in ${language}: ${error instanceof Error ? error.message : error}`);
    } finally {
      await screen.close?.();
    }
    if (picked.size) found.push(`${screen.name}:\n    ${[...picked].join('\n    ')}`);
  }
  return found;
}

describe('the interface speaks one language', { skip }, () => {
  test('English: no Han character nor a text key on any page or main dialog', async () => {
    const found = await readScreens('en-US', (lines) => [...hanLines(lines), ...keyTokens(lines)]);
    assert.deepEqual(found, [], `Chinese shown in English:\n${found.join('\n')}`);
  });

  test('Chinese: no English word of the interface nor a text key on any page or main dialog', async () => {
    const found = await readScreens('zh-CN', (lines, screen) => [...englishWords(lines, screen), ...keyTokens(lines)]);
    assert.deepEqual(found, [], `English shown in Chinese:\n${found.join('\n')}`);
  });
});
