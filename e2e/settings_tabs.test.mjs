// The users, audit and data tabs of the Settings Center in headless Chromium against the real core: a role and a
// user made and removed on screen, audit paging, and an encrypted backup exported and imported through the
// shell's dialogs answered by the bridge.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { useBridgeSuite, waitForText, waitForToast } from './bridge.mjs';

const artifacts = join(import.meta.dirname, 'artifacts');
const adminPassword = 'Kalvenor#2026';
const byTestId = (id) => `[data-testid="${id}"]`;

let files;
let bridge;
let page;

async function command(name, args = {}) {
  const response = await bridge.request('POST', `/invoke/${name}`, args);
  const envelope = await response.json();
  if (!envelope.ok) throw new Error(envelope.error);
  return envelope.value;
}

async function screenshot(name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

/** Reads the open notice or confirmation, then presses its primary (last) button. */
async function answerDialog() {
  const dialog = page.locator('[role="alertdialog"]');
  await dialog.waitFor();
  const text = await dialog.innerText();
  await dialog.locator('button').last().click();
  return text;
}

/** Answers the shell's next file dialog with `value`; returns what the page asked for. */
async function answerFileDialog(value) {
  let dialogs = [];
  // The page asks for the dialog once the core answered its own step: up to 60 s.
  for (let i = 0; i < 600 && dialogs.length === 0; i += 1) {
    dialogs = await (await bridge.request('GET', '/bridge/dialogs')).json();
    if (dialogs.length === 0) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(dialogs.length, 1);
  const answered = await bridge.request('POST', `/bridge/dialogs/${dialogs[0].id}`, { value });
  assert.equal(answered.status, 200);
  return dialogs[0];
}

async function openTab(tab) {
  await page.evaluate((name) => (window.location.hash = `#/settings?tab=${name}`), tab);
  await page.waitForSelector(byTestId(`${tab}-tab`));
}

async function chooseLanguage(language) {
  await openTab('appearance');
  await page.click(byTestId(`language-${language}`));
  await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
}

const suite = useBridgeSuite({ prefix: 'kalvenor-settings-', files: true, signIn: 'page', password: adminPassword });

before(async () => ({ files, bridge, page } = await suite.ready));

describe('the users, audit and data settings tabs', () => {
  test('a role and a user are made, changed and removed on screen, with confirmation', async () => {
    await openTab('users');
    const admin = page.locator(byTestId('role-row-admin'));
    await admin.waitFor();
    assert.equal(await admin.locator(byTestId('role-delete')).count(), 0);
    assert.equal(await admin.locator('input[type="checkbox"]:checked:disabled').count(), 26);
    assert.match(await admin.innerText(), /管理员/);
    assert.match(await admin.innerText(), /用户与角色管理/);
    await screenshot('settings-users-zh-CN');

    await page.fill(byTestId('new-role-name'), 'auditors');
    await page.click(byTestId('new-role-add'));
    const role = page.locator(byTestId('role-row-auditors'));
    await role.waitFor();
    // The box follows the core's answer, so it turns once the role was saved.
    await role.locator(byTestId('permission-audit.read')).click();
    await page.waitForFunction(
      () => /** @type {HTMLInputElement | null} */ (document.querySelector('[data-testid="role-row-auditors"] [data-testid="permission-audit.read"]'))?.checked,
    );
    const saved = (await command('commercial_list_roles')).find((r) => r.name === 'auditors');
    assert.deepEqual(saved.permissions, ['device.read', 'audit.read']);

    // A weak password is refused on screen before anything is sent.
    await page.fill(byTestId('new-user-name'), 'ops');
    await page.fill(byTestId('new-user-password'), 'weakpass');
    await page.click(byTestId('new-user-add'));
    assert.match(await answerDialog(), /密码强度不足/);
    await page.fill(byTestId('new-user-password'), 'Ops#2026pass');
    await page.selectOption(byTestId('new-user-role'), saved.id);
    await page.click(byTestId('new-user-add'));
    const user = page.locator(byTestId('user-row-ops'));
    await user.waitFor();
    assert.equal((await command('commercial_list_users')).find((u) => u.username === 'ops').role_id, saved.id);
    // The only user manager cannot be deleted from the list.
    assert.equal(await page.locator(`${byTestId('user-row-admin')} ${byTestId('user-delete')}`).evaluate((b) => b.style.visibility), 'hidden');

    // Deleting asks first and names what goes; cancelling keeps it.
    await user.locator(byTestId('user-delete')).click();
    const dialog = page.locator('[role="alertdialog"]');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /确定删除用户“ops”吗？/);
    await dialog.locator('button').first().click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok((await command('commercial_list_users')).some((u) => u.username === 'ops'));
    await user.locator(byTestId('user-delete')).click();
    assert.match(await answerDialog(), /ops/);
    await user.waitFor({ state: 'detached' });

    await role.locator(byTestId('role-delete')).click();
    assert.match(await answerDialog(), /确定删除角色“auditors”吗？/);
    await role.waitFor({ state: 'detached' });
    assert.ok(!(await command('commercial_list_roles')).some((r) => r.name === 'auditors'));

    await chooseLanguage('en-US');
    await openTab('users');
    await page.locator(byTestId('role-row-admin')).waitFor();
    assert.match(await page.locator(byTestId('role-row-admin')).innerText(), /Manage Users and Roles/);
    assert.match(await page.locator(byTestId('role-row-viewer')).innerText(), /^viewer/);
    await screenshot('settings-users-en-US');
    await chooseLanguage('zh-CN');
  });

  test('the audit trail pages through 41 entries and filters by action', async () => {
    const existing = (await command('commercial_list_audit_logs', { actionFilter: null })).length;
    for (let i = existing; i < 41; i += 1) {
      await command('commercial_record_audit', { action: 'device.template_applied', target: 'devices', detail: { template_id: `t${i}` } });
    }
    await openTab('audit');
    const footer = page.locator(byTestId('audit-footer'));
    await page.waitForFunction(() => document.querySelector('[data-testid="audit-footer"]')?.textContent.includes('41'));
    assert.equal(await footer.innerText(), '共 41 条，当前第 1 / 3 页');
    assert.equal(await page.locator(byTestId('audit-row')).count(), 20);
    assert.ok(await page.isDisabled(byTestId('audit-previous')));
    await page.click(byTestId('audit-next'));
    await waitForText(footer, '当前第 2 / 3 页');
    await page.click(byTestId('audit-next'));
    // Each page is read from the core: wait for its rows, not the first paint.
    await waitForText(footer, '当前第 3 / 3 页');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="audit-row"]').length === 1);
    assert.equal(await footer.innerText(), '共 41 条，当前第 3 / 3 页');
    assert.equal(await page.locator(byTestId('audit-row')).count(), 1);
    assert.ok(await page.isDisabled(byTestId('audit-next')));

    await page.selectOption(byTestId('audit-action'), 'role.upserted');
    await waitForText(footer, /当前第 1 \/ 1 页/);
    await waitForText(page.locator(byTestId('audit-row')), /保存角色/);
    assert.match(await footer.innerText(), /当前第 1 \/ 1 页/);
    assert.match(await page.locator(byTestId('audit-row')).first().innerText(), /保存角色/);
    await page.locator(byTestId('audit-row')).first().locator('button').click();
    assert.match(await page.locator(byTestId('audit-detail')).innerText(), /"role": "/);
    await page.locator(byTestId('audit-detail')).locator('button').click();
    await screenshot('settings-audit-zh-CN');

    await chooseLanguage('en-US');
    await openTab('audit');
    await page.waitForFunction(() => document.querySelector('[data-testid="audit-footer"]')?.textContent.includes('41'));
    assert.equal(await footer.innerText(), '41 total, page 1 / 3');
    await screenshot('settings-audit-en-US');
    await chooseLanguage('zh-CN');
  });

  test('an encrypted backup is exported and imported through the dialogs, then the interface starts anew', async () => {
    // Before the export the tab says what a backup holds and what it leaves out, in the interface language.
    await chooseLanguage('en-US');
    await openTab('data');
    const scope = await page.textContent(byTestId('backup-scope'));
    assert.match(scope, /devices \(with their connection settings, credentials, configuration versions and collection history\)/);
    assert.match(scope, /does not hold the IP addresses, subnets and VLANs, the topology map's links and positions, the knowledge base/);
    await chooseLanguage('zh-CN');
    await openTab('data');
    assert.match(await page.textContent(byTestId('backup-scope')), /不包含 IP 地址、子网和 VLAN，拓扑图的链路和位置，知识库/);
    const password = page.locator(byTestId('backup-password'));
    await password.fill('1234567');
    assert.ok(await page.isDisabled(byTestId('backup-export')));
    assert.ok(await page.isDisabled(byTestId('backup-import')));
    await password.fill('backup-pass-8');
    assert.ok(await page.isEnabled(byTestId('backup-export')));
    await screenshot('settings-data-zh-CN');

    // Saved where the operator picks, outside the data folder.
    const file = join(files.path, 'configuration.zip');
    await page.click(byTestId('backup-export'));
    const asked = await answerFileDialog(file);
    assert.equal(asked.kind, 'save');
    assert.match(asked.defaultPath, /^kalvenor-backup-\d{8}\.zip$/);
    assert.deepEqual(asked.filters, [{ name: 'Kalvenor Backup', extensions: ['zip'] }]);
    await waitForToast(page, /配置备份已导出/);
    assert.ok(existsSync(file));

    // A wrong password shows the core's text.
    await password.fill('another-pass');
    await page.click(byTestId('backup-import'));
    await answerFileDialog(file);
    assert.match(await answerDialog(), /备份密码错误或文件已损坏/);

    await password.fill('backup-pass-8');
    await page.click(byTestId('backup-import'));
    assert.equal((await answerFileDialog(file)).kind, 'open');
    const dialog = page.locator('[role="alertdialog"]');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /配置备份已导入[\s\S]*建议重启应用/);
    // The bridge cannot restart the process: closing the notice reloads the interface.
    await Promise.all([page.waitForEvent('load'), dialog.locator('button').last().click()]);
    await page.waitForSelector(byTestId('layout'));
    const imported = await command('commercial_list_audit_logs', { actionFilter: 'backup.imported' });
    assert.equal(imported.length, 1);
    assert.deepEqual(JSON.parse(imported[0].detail_json), { path: file, strategy: 'merge' });
  });
});
