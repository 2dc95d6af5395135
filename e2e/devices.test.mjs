// The device page in headless Chromium against the real core: adding through the form, editing, deleting
// one and the ticked devices, CSV export and import through the bridge's dialog answers, a GBK file with
// Chinese headers, English texts, and a read-only user who is refused with nothing stored.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import {
  answerDialog as answerDialogOn,
  fillFields,
  invokeCommand,
  openDevicePageIn,
  setLanguage as setLanguageOn,
  storedDevices,
  takeNotice as takeNoticeOn,
  useBridgeSuite,
  waitForText,
  waitForToast,
} from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';
const viewerPassword = 'Viewer#2026';
const byTestId = (id) => `[data-testid="${id}"]`;

// GBK bytes of a file with Chinese headers: two valid rows and one without a device group.
const gbkFile = Buffer.from(
  'c9e8b1b8c3fbb3c62c4950b5d8d6b72cd7cab2fac0e0b1f02cb3a7c9cc2cd0cdbac52cc9e8b1b8d7e9a3a8b1d8cceea3a92cd7b4ccac0d0abacbd0c4bdbbbbbbbbfa2c31302e312e312e312ccdf8c2e7c9e8b1b82cbbaaceaa2c53353733352cbacbd0c4c7f82c6f6e6c696e650d0ab7fecef1c6f7bcd72c31302e312e312e322c4c696e7578b7fecef1c6f72c2c2cbbfab7bf412c0d0ac8b1d7e9c9e8b1b82c31302e312e312e332c2ccbbcbfc62c43393330302c2c0d0a',
  'hex',
);

let browser;
let files;
let bridge;
let page;

const command = (name, args) => invokeCommand(bridge, name, args);

const setLanguage = (language) => setLanguageOn(bridge, language);

async function openDevicePage() {
  await page?.close();
  page = await openDevicePageIn(browser, bridge);
}

/** The records as the page's store reads them. */
const stored = () => page.evaluate(() => window.__kalvenorDevices.loadDevices());

const takeNotice = () => takeNoticeOn(page);

const answerDialog = (kind, value) => answerDialogOn(bridge, kind, value);

const fillForm = (fields) => fillFields(page, fields);

const rowNames = () => page.locator(`${byTestId('device-row')} td:nth-child(2)`).allInnerTexts();

async function auditActions() {
  const logs = await command('commercial_list_audit_logs', { actionFilter: null });
  return logs.filter((log) => log.action.startsWith('device.')).map((log) => [log.action, log.target]);
}

// The page's load writes an inferred device type back (audited as an update of "deviceType"); these entries are
// the load's, not the operator's.
async function operatorAuditActions() {
  const logs = await command('commercial_list_audit_logs', { actionFilter: null });
  return logs
    .filter((log) => log.action.startsWith('device.'))
    .filter((log) => !(log.action === 'device.updated' && JSON.stringify(JSON.parse(log.detail_json).fields) === '["deviceType"]'))
    .map((log) => [log.action, log.target]);
}

const suite = useBridgeSuite({ prefix: 'kalvenor-devices-', files: true, password: adminPassword });

before(async () => {
  ({ browser, bridge, files } = await suite.ready);
  await command('commercial_upsert_user', {
    request: { username: 'watcher', roleId: 'role-viewer', enabled: true, password: viewerPassword },
  });
});

describe('the device page, as an operator uses it', () => {
  test('adds a device through the form, each missing field named beside it, then offers its connection', async () => {
    await openDevicePage();
    assert.equal(await page.textContent(`${byTestId('devices-page')} h1`), '设备管理');
    await page.waitForSelector(`${byTestId('devices-empty')} >> text=暂无设备`);

    await page.click(byTestId('add-device'));
    await fillForm({ 'form-name': 'core-sw-1', 'form-ip': '10.0.0.1' });
    await page.click(byTestId('form-save'));
    // Said once, inside the form: no dialog over it.
    assert.equal(await page.textContent(byTestId('form-required')), '请填写所有必填项');
    assert.equal(await page.locator('[role="alertdialog"]').count(), 0);
    const missing = await page.locator('[data-testid$="-missing"]').evaluateAll((notes) => notes.map((note) => note.dataset.testid));
    assert.deepEqual(missing, ['form-vendor-text-missing', 'form-model-missing', 'form-group-missing']);
    assert.deepEqual(await stored(), []);

    await fillForm({ 'form-vendor': '华为', 'form-model': 'S5735', 'form-group': '核心区', 'form-serial': ' SN1 ' });
    assert.equal(await page.locator('[data-testid$="-missing"]').count(), 0);
    await page.click(byTestId('form-save'));
    await page.waitForSelector(byTestId('device-form'), { state: 'detached' });
    // The new device's connection settings come next; Escape puts them off.
    await page.waitForSelector(byTestId('connection-dialog-ssh'));
    await page.click(byTestId('conn-kind-telnet'));
    await page.waitForSelector(byTestId('connection-dialog-telnet'));
    await page.keyboard.press('Escape');
    await page.waitForSelector(byTestId('connection-dialog-telnet'), { state: 'detached' });
    await waitForText(page.locator(byTestId('device-row')), 'core-sw-1');
    assert.deepEqual(await rowNames(), ['core-sw-1']);
    await waitForText(page.locator(byTestId('details-name')), 'core-sw-1');
    assert.equal(await page.textContent(byTestId('details-name')), 'core-sw-1');

    const [device] = await stored();
    assert.match(device.id, /^device-\d+-[0-9a-z]+$/);
    assert.equal(device.vendor, '华为');
    assert.equal(device.serialNumber, 'SN1');
    // Nobody has reached it yet: unknown, not offline.
    assert.equal('status' in device, false);
    assert.equal(await page.textContent(`${byTestId('device-details')} .kv-status-unknown`), '未知');
    assert.equal(device.osType, 'network_os');
    assert.deepEqual(device.metadata, { deviceGroup: '核心区' });
    assert.deepEqual(await operatorAuditActions(), [['device.created', 'devices']]);
  });

  test('edits the device; an unknown vendor text is kept as the original vendor', async () => {
    await page.click(byTestId('row-edit'));
    await page.waitForFunction(() => /** @type {HTMLInputElement | null} */ (document.querySelector('[data-testid="form-name"]'))?.value === 'core-sw-1');
    assert.equal(await page.inputValue(byTestId('form-name')), 'core-sw-1');
    await fillForm({ 'form-name': 'core-sw-01', 'form-vendor': '其他', 'form-vendor-text': 'Acme Networks', 'form-serial': '' });
    await page.click(byTestId('form-save'));
    await page.waitForSelector(byTestId('device-form'), { state: 'detached' });
    await waitForText(page.locator(byTestId('device-row')), 'core-sw-01');
    assert.deepEqual(await rowNames(), ['core-sw-01']);
    const [device] = await stored();
    assert.equal(device.vendor, '其他');
    assert.deepEqual(device.metadata, { deviceGroup: '核心区', originalVendor: 'Acme Networks' });
    assert.equal('serialNumber' in device, false);
    assert.equal((await auditActions())[0][0], 'device.updated');
  });

  test('deletes one device after its confirmation', async () => {
    await page.click(byTestId('row-delete'));
    const dialog = page.locator('[role="alertdialog"]');
    await waitForText(dialog, /确定要删除此设备吗/);
    assert.match(await dialog.innerText(), /确定要删除此设备吗？此操作不可撤销。/);
    await dialog.locator('button', { hasText: '删除' }).click();
    await page.waitForSelector(byTestId('devices-empty'));
    assert.deepEqual(await stored(), []);
    assert.equal((await auditActions())[0][0], 'device.deleted');
  });

  test('deleting ticked devices counts one removed elsewhere as failed', async () => {
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-delete-selected'));
    assert.match(await takeNotice(), /请先勾选要删除的设备/);

    const ids = await page.evaluate(async () => {
      const store = window.__kalvenorDevices;
      const a = await store.createDevice({ name: 'a', ip: '10.0.1.1', metadata: { deviceGroup: 'g' } });
      const b = await store.createDevice({ name: 'b', ip: '10.0.1.2', metadata: { deviceGroup: 'g' } });
      return [a.id, b.id];
    });
    await openDevicePage();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="device-row"]').length === 2);
    await page.click(byTestId('tick-all'));
    await page.evaluate((id) => window.__kalvenorDevices.deleteDevice(id), ids[1]);
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-delete-selected'));
    const dialog = page.locator('[role="alertdialog"]');
    await waitForText(dialog, /确定要删除选中的 2 台设备吗/);
    assert.match(await dialog.innerText(), /确定要删除选中的 2 台设备吗？/);
    await dialog.locator('button', { hasText: '删除' }).click();
    assert.match(await takeNotice(), /批量删除完成：成功 1 台，失败 1 台/);
    assert.deepEqual(await stored(), []);
  });

  test('exports devices to CSV and imports the file back to the same values', async () => {
    const originals = [
      { name: '=cmd|calc', ip: '10.0.2.1', vendor: '思科', model: 'C9300, "48P"', assetKind: 'network', metadata: { deviceGroup: '+edge' } },
      { name: 'web-portal', ip: '10.0.2.2', vendor: '其他', assetKind: 'web', deviceType: 'Web 类资产', metadata: { deviceGroup: 'dmz' } },
    ];
    await page.evaluate(async (records) => {
      for (const record of records) await window.__kalvenorDevices.createDevice(record);
    }, originals);
    await openDevicePage();

    const csvPath = join(files.path, 'devices-export.csv');
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-export'));
    const saveDialog = await answerDialog('save', csvPath);
    assert.match(saveDialog.defaultPath, /^devices-\d{4}-\d{2}-\d{2}\.csv$/);
    assert.deepEqual(saveDialog.filters, [{ name: 'CSV', extensions: ['csv'] }]);
    await waitForToast(page, `已保存到：${csvPath}`);
    const text = readFileSync(csvPath, 'utf8');
    assert.ok(text.startsWith('\uFEFFname,ip,assetKind,vendor,model,serialNumber,device_group,deviceType,rackPosition\n'));
    assert.ok(text.includes(`'=cmd|calc,10.0.2.1,network,思科,"C9300, ""48P""",,'+edge`));

    await page.evaluate(async () => {
      const store = window.__kalvenorDevices;
      await store.deleteDevices((await store.loadDevices()).map((d) => d.id));
    });
    await openDevicePage();
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-import'));
    await answerDialog('open', csvPath);
    assert.match(await takeNotice(), /成功导入 2 台新设备，更新 0 台设备/);
    const imported = await stored();
    assert.deepEqual(
      imported.map((d) => [d.name, d.ip, d.vendor, d.model ?? '', d.assetKind, d.metadata?.deviceGroup]),
      originals.map((d) => [d.name, d.ip, d.vendor, d.model ?? '', d.assetKind, d.metadata.deviceGroup]),
    );

    // The same file again updates the devices with those addresses.
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-import'));
    await answerDialog('open', csvPath);
    assert.match(await takeNotice(), /成功导入 0 台新设备，更新 2 台设备/);
    assert.equal((await stored()).length, 2);
  });

  test('imports a GBK file with Chinese headers and reports the row without a group', async () => {
    const gbkPath = join(files.path, 'gbk.csv');
    writeFileSync(gbkPath, gbkFile);
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-import'));
    await answerDialog('open', gbkPath);
    const message = await takeNotice();
    assert.match(message, /有 1 条设备缺少设备组，或网络设备缺少型号，已跳过这些记录/);
    assert.match(message, /成功导入 2 台新设备，更新 0 台设备/);
    const byIp = Object.fromEntries((await stored()).map((d) => [d.ip, d]));
    assert.equal(byIp['10.1.1.1'].name, '核心交换机');
    assert.equal(byIp['10.1.1.1'].vendor, '华为');
    assert.equal(byIp['10.1.1.1'].status, 'online');
    assert.equal(byIp['10.1.1.1'].metadata.deviceGroup, '核心区');
    assert.equal(byIp['10.1.1.2'].deviceType, 'Linux 服务器');
    // A Linux server without a vendor of its own gets the vendor "Linux" of the list.
    assert.equal(byIp['10.1.1.2'].vendor, 'Linux');
    assert.equal(byIp['10.1.1.3'], undefined);

    // A file beyond the import limit is refused before it is read, and nothing changes.
    const hugePath = join(files.path, 'huge.csv');
    writeFileSync(hugePath, Buffer.alloc(16 * 1024 * 1024 + 1, 0x61));
    const before = await stored();
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-import'));
    await answerDialog('open', hugePath);
    assert.match(await takeNotice(), /导入设备数据失败: CSV 文件超过 16 MB，无法导入/);
    assert.deepEqual(await stored(), before);
  });

  test('imports trimmed addresses and names each invalid or repeated row by its line', async () => {
    const path = join(files.path, 'checked.csv');
    writeFileSync(
      path,
      [
        'name,ip,assetKind,vendor,model,device_group',
        'padded, 10.10.0.11 ,network,华为,S5720,core',
        'bad,999.1.1.1,network,华为,S5720,core',
        'host,bad_host.example,network,华为,S5720,core',
        'again,10.10.0.11,network,华为,S5720,core',
        'named,Router-1.Example,network,华为,S5720,core',
      ].join('\n'),
    );
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-import'));
    await answerDialog('open', path);
    const message = await takeNotice();
    assert.match(message, /第 3 行：管理 IP “999\.1\.1\.1” 不是有效的 IP 地址或主机名，已跳过/);
    assert.match(message, /第 4 行：管理 IP “bad_host\.example” 不是有效的 IP 地址或主机名，已跳过/);
    assert.match(message, /第 5 行：管理 IP 10\.10\.0\.11 与第 2 行重复，已跳过/);
    assert.match(message, /成功导入 2 台新设备，更新 0 台设备/);
    const kept = (await stored()).filter((d) => ['padded', 'again', 'named'].includes(d.name));
    assert.deepEqual(
      kept.map((d) => [d.name, d.ip]),
      [
        ['padded', '10.10.0.11'],
        ['named', 'Router-1.Example'],
      ],
    );
    await page.evaluate(
      (ids) => window.__kalvenorDevices.deleteDevices(ids),
      kept.map((d) => d.id),
    );
  });

  test('2,000 devices from the import template, type column empty, are listed after the import and a reload', async () => {
    const before = (await stored()).length;
    const csvPath = join(files.path, 'inventory-2000.csv');
    const header = 'name,ip,assetKind,vendor,model,serialNumber,device_group,deviceType,rackPosition';
    const rows = Array.from({ length: 2000 }, (_, i) => `core-sw-${i},10.50.${i >> 8}.${i & 255},network,华为,S5735,,floor-${i % 10},,`);
    writeFileSync(csvPath, [header, ...rows].join('\n'));
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-import'));
    await answerDialog('open', csvPath);
    assert.match(await takeNotice(), /成功导入 2000 台新设备，更新 0 台设备/);
    const listed = `共 ${before + 2000} 条`;
    await waitForText(page.locator(byTestId('devices-page-info')), listed, 60000);
    assert.ok((await page.innerText(byTestId('devices-page-info'))).startsWith(listed));
    // Their types are inferred for the page only: the load wrote nothing back, so the file holds none.
    const imported = async () => (await storedDevices(bridge)).filter((d) => d.ip.startsWith('10.50.'));
    assert.equal((await imported()).filter((d) => !d.deviceType).length, 2000);

    await openDevicePage();
    await page.waitForSelector(byTestId('device-row'));
    await waitForText(page.locator(byTestId('devices-page-info')), listed, 60000);
    assert.ok((await page.innerText(byTestId('devices-page-info'))).startsWith(listed));
    assert.equal((await imported()).filter((d) => !d.deviceType).length, 2000);
    const ids = (await imported()).map((d) => d.id);
    await page.evaluate((ids) => window.__kalvenorDevices.deleteDevices(ids), ids);
    assert.equal((await stored()).length, before);
  });

  test('the form trims what it stores and names a blank name, a wrong or a taken address beside its field', async () => {
    await page.click(byTestId('add-device'));
    await fillForm({ 'form-name': '   ', 'form-ip': ' 999.1.1.1 ', 'form-vendor': '华为', 'form-model': 'S5735', 'form-group': ' 核心区 ' });
    const before = await page.locator(byTestId('form-save')).boundingBox();
    await page.click(byTestId('form-save'));
    assert.equal(await page.textContent(byTestId('form-name-missing')), '必填，请填写');
    assert.equal(await page.textContent(byTestId('form-ip-missing')), '不是有效的 IPv4/IPv6 地址或主机名');
    assert.equal(await page.textContent(byTestId('form-required')), '请修正标出的字段');
    // The line that says so has its place already: the button stays under the pointer.
    assert.deepEqual(await page.locator(byTestId('form-save')).boundingBox(), before);

    const held = (await stored()).find((device) => /^\d+\.\d+\.\d+\.\d+$/.test(device.ip));
    const count = (await stored()).length;
    await fillForm({ 'form-name': ' core-sw-2 ', 'form-ip': ` ${held.ip} ` });
    await page.click(byTestId('form-save'));
    assert.equal(await page.textContent(byTestId('form-ip-missing')), `该地址已由设备“${held.name}”使用`);
    assert.equal(await page.locator(byTestId('form-name-missing')).count(), 0);
    assert.equal((await stored()).length, count);

    await fillForm({ 'form-ip': ' Core-2.Example ' });
    await page.click(byTestId('form-save'));
    await page.waitForSelector(byTestId('connection-dialog-ssh'));
    await page.keyboard.press('Escape');
    await page.waitForSelector(byTestId('connection-dialog-ssh'), { state: 'detached' });
    const added = (await stored()).find((device) => device.name === 'core-sw-2');
    assert.deepEqual([added.ip, added.metadata.deviceGroup], ['Core-2.Example', '核心区']);
    await page.evaluate((id) => window.__kalvenorDevices.deleteDevice(id), added.id);
  });

  test('the core refuses a blank name and a wrong address from any writer, and stores nothing', async () => {
    const before = await stored();
    for (const [record, error] of /** @type {Array<[object, RegExp]>} */ ([
      [{ name: ' ', ip: '10.0.0.7' }, /设备名称不能为空/],
      [{ name: 'x', ip: '999.1.1.1' }, /管理地址“999\.1\.1\.1”不是有效的 IPv4\/IPv6 地址或主机名/],
      [{ name: 'x', ip: ' 10.0.0.7' }, /管理地址“ 10\.0\.0\.7”不是有效的 IPv4\/IPv6 地址或主机名/],
    ])) {
      const refused = await page.evaluate(
        (fields) =>
          window.__kalvenorDevices.createDevice(fields).then(
            () => 'stored',
            (e) => String(e?.message ?? e),
          ),
        record,
      );
      assert.match(refused, error);
    }
    assert.deepEqual(await stored(), before);
  });

  test('shows the page and its notices in English', async (t) => {
    await setLanguage('en-US');
    t.after(() => setLanguage('zh-CN'));
    await openDevicePage();
    assert.equal(await page.textContent(`${byTestId('devices-page')} h1`), 'Device Management');
    await page.click(byTestId('add-device'));
    assert.equal(await page.getAttribute(byTestId('form-model'), 'placeholder'), 'Required for network devices');
    await page.click(byTestId('form-save'));
    assert.equal(await page.textContent(byTestId('form-required')), 'Fill in all required fields');
    await page.click(`${byTestId('device-form')} >> text=Cancel`);

    // Tick all once the list has loaded: ticking an empty list would tick nothing.
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="device-row"]').length === 4);
    await page.click(byTestId('tick-all'));
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-delete-selected'));
    const dialog = page.locator('[role="alertdialog"]');
    await waitForText(dialog, /Delete 4 selected/);
    assert.match(await dialog.innerText(), /Delete 4 selected devices\? This action cannot be undone\./);
    await dialog.locator('button', { hasText: 'Cancel' }).click();

    const templatePath = join(files.path, 'template.csv');
    await page.click(byTestId('more-menu'));
    await page.click(byTestId('menu-template'));
    await answerDialog('save', templatePath);
    await waitForToast(page, /Export Complete[\s\S]*Saved to:/);
    assert.match(readFileSync(templatePath, 'utf8'), /Model \(required for network devices\)/);
  });

  test('a read-only user is refused and nothing is stored', async () => {
    const before = await stored();
    await command('commercial_logout');
    await command('commercial_login', { username: 'watcher', password: viewerPassword });
    await openDevicePage();
    await page.click(byTestId('add-device'));
    await fillForm({ 'form-name': 'x', 'form-ip': '10.9.9.9', 'form-vendor': '华为', 'form-model': 'S', 'form-group': 'g' });
    await page.click(byTestId('form-save'));
    assert.match(await takeNotice(), /添加设备失败: 当前用户缺少权限: device\.write/);
    await page.click(`${byTestId('device-form')} >> text=取消`);
    await page.locator(byTestId('row-delete')).first().click();
    await page.locator('[role="alertdialog"] button', { hasText: '删除' }).click();
    assert.match(await takeNotice(), /删除设备失败/);
    assert.deepEqual(await stored(), before);
  });
});
