import { shownError } from '../../shell/coreErrors';
import { useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { useTranslation } from 'react-i18next';
import {
  commercialDeleteRole,
  commercialDeleteUser,
  commercialGenerateRecoveryCodes,
  commercialGetRecoveryCodeStatus,
  commercialInitAdmin,
  commercialListRoles,
  commercialListUsers,
  commercialSetupRequired,
  commercialUpsertRole,
  commercialUpsertUser,
  type RoleRecord,
  type UserRecord,
} from '../../shell/commands/commercial';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { currentLanguage } from '../../shell/language';
import { checkPasswordStrength } from '../../shell/passwordStrength';
import { loadSession } from '../../shell/session';
import { labelOr } from './labels';

/** Every permission in its fixed order: the order of the matrix's boxes. */
export const permissionNames = [
  'device.read',
  'device.write',
  'device.delete',
  'ssh.execute',
  'telnet.execute',
  'snmp.collect',
  'ai.inspect',
  'batch.execute',
  'ipam.read',
  'ipam.write',
  'ipam.sync',
  'ipam.terminal_trace',
  'device.link.read',
  'device.link.write',
  'topology.read',
  'topology.write',
  'linux.read',
  'linux.write',
  'linux.inspect',
  'linux.terminal',
  'knowledge.read',
  'knowledge.write',
  'settings.manage',
  'user.manage',
  'audit.read',
  'data.migrate',
] as const;

const ADMIN_ROLE_ID = 'role-admin';

function PasswordChips({ password }: { password: string }) {
  const { rules } = checkPasswordStrength(password);
  return (
    <ul className="kv-requirements">
      {rules.map((rule) => (
        <li key={rule.id} className={rule.passed ? 'kv-passed' : undefined}>
          {rule.passed ? '✓' : '•'} {rule.label}
        </li>
      ))}
    </ul>
  );
}

function PasswordField(props: { value: string; placeholder: string; onChange: (value: string) => void }) {
  return (
    <div className="kv-field">
      <input type="password" value={props.value} placeholder={props.placeholder} onChange={(event) => props.onChange(event.target.value)} />
    </div>
  );
}

interface Loaded {
  setupRequired: boolean;
  userId: string | null;
  unusedCodes: number | null;
  roles: RoleRecord[];
  users: UserRecord[];
}

interface EditState {
  id: string;
  username: string;
  displayName: string;
  newPassword: string;
  currentPassword: string;
}

export function UsersTab() {
  const { t } = useTranslation();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [adminPassword, setAdminPassword] = useState('');
  const [roleName, setRoleName] = useState('');
  const [newUser, setNewUser] = useState({ username: '', password: '', roleId: '' });
  const [editing, setEditing] = useState<EditState | null>(null);
  const [recoveryPassword, setRecoveryPassword] = useState('');
  const [codes, setCodes] = useState<string[]>([]);
  // "?focus=recovery" (the hint after the first administrator is made) opens the tab at the recovery codes.
  const [params, setParams] = useSearchParams();
  const recoverySection = useRef<HTMLElement>(null);
  const focusRecovery = params.get('focus') === 'recovery';
  useEffect(() => {
    const section = recoverySection.current;
    if (!loaded || !focusRecovery || !section) return;
    section.scrollIntoView({ block: 'start' });
    section.querySelector('input')?.focus({ preventScroll: true });
    setParams(
      (old) => {
        const next = new URLSearchParams(old);
        next.delete('focus');
        return next;
      },
      { replace: true },
    );
  }, [loaded, focusRecovery, setParams]);

  const fail = (error: unknown) => showNotice({ title: t('settings.users.failed'), message: shownError(error) });

  const roleLabel = (role: RoleRecord | undefined) => {
    if (!role) return '';
    return currentLanguage() === 'en-US' ? role.name : labelOr(t, 'settings.users.roleNames', role.name);
  };
  const permissionLabel = (name: string) => labelOr(t, 'settings.users.permissionLabels', name);

  const reload = async () => {
    const setupRequired = await commercialSetupRequired();
    const session = await loadSession();
    const unusedCodes = session ? (await commercialGetRecoveryCodeStatus(session.user_id)).unusedCount : null;
    const roles = await commercialListRoles();
    const users = await commercialListUsers();
    setLoaded({ setupRequired, userId: session?.user_id ?? null, unusedCodes, roles, users });
    setNewUser((current) => {
      if (current.roleId && roles.some((r) => r.id === current.roleId)) return current;
      const preselected = roles.find((r) => r.name === 'viewer') ?? roles[0];
      return { ...current, roleId: preselected?.id ?? '' };
    });
  };

  const act = async (work: () => Promise<unknown>) => {
    try {
      await work();
      await reload();
    } catch (error) {
      fail(error);
    }
  };

  useEffect(() => {
    reload().catch(fail);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const weak = (password: string) => {
    const message = checkPasswordStrength(password).message;
    if (message) showNotice({ title: t('settings.users.weakPassword'), message });
    return message !== null;
  };

  const initAdmin = () =>
    act(async () => {
      if (weak(adminPassword)) return;
      await commercialInitAdmin('admin', adminPassword);
      setAdminPassword('');
      showNotice({ title: t('settings.users.adminCreated'), message: t('settings.users.adminCreatedMessage') });
    });

  const addRole = () =>
    act(async () => {
      await commercialUpsertRole({
        name: roleName,
        description: t('settings.users.customRole'),
        permissions: ['device.read'],
      });
      setRoleName('');
    });

  const addUser = () =>
    act(async () => {
      if (weak(newUser.password)) return;
      await commercialUpsertUser({
        username: newUser.username,
        displayName: newUser.username,
        roleId: newUser.roleId,
        enabled: true,
        password: newUser.password,
      });
      setNewUser((current) => ({ ...current, username: '', password: '' }));
    });

  const togglePermission = (role: RoleRecord, permission: string) => {
    if (role.id === ADMIN_ROLE_ID) {
      showNotice({ title: t('settings.users.adminFixedTitle'), message: t('settings.users.adminFixedMessage') });
      return;
    }
    const permissions = role.permissions.includes(permission) ? role.permissions.filter((p) => p !== permission) : [...role.permissions, permission];
    void act(() => commercialUpsertRole({ id: role.id, name: role.name, description: role.description, permissions }));
  };

  const deleteRole = async (role: RoleRecord) => {
    if (role.id === ADMIN_ROLE_ID) {
      showNotice({
        title: t('settings.users.adminUndeletableTitle'),
        message: t('settings.users.adminUndeletableMessage'),
      });
      return;
    }
    const confirmed = await confirmDialog({
      title: t('settings.users.confirmDeleteRoleTitle'),
      message: t('settings.users.confirmDeleteRole', { name: roleLabel(role) }),
    });
    if (confirmed) await act(() => commercialDeleteRole(role.id));
  };

  const updateUser = (user: UserRecord, change: { roleId?: string; enabled?: boolean }) =>
    act(() =>
      commercialUpsertUser({
        id: user.id,
        username: user.username,
        displayName: user.display_name,
        roleId: change.roleId ?? user.role_id,
        enabled: change.enabled ?? user.enabled,
      }),
    );

  const saveEdit = (user: UserRecord) =>
    act(async () => {
      if (!editing) return;
      const own = user.id === loaded?.userId;
      if (editing.newPassword) {
        if (own && !editing.currentPassword) {
          showNotice({ title: t('settings.users.needCurrentTitle'), message: t('settings.users.needCurrentMessage') });
          return;
        }
        if (weak(editing.newPassword)) return;
      }
      await commercialUpsertUser({
        id: user.id,
        username: editing.username,
        displayName: editing.displayName || editing.username,
        roleId: user.role_id,
        enabled: user.enabled,
        password: editing.newPassword || undefined,
        currentPassword: own && editing.newPassword ? editing.currentPassword : undefined,
      });
      setEditing(null);
    });

  const deleteUser = async (user: UserRecord) => {
    const confirmed = await confirmDialog({
      title: t('settings.users.confirmDeleteUserTitle'),
      message: t('settings.users.confirmDeleteUser', { name: user.username }),
    });
    if (!confirmed) return;
    try {
      await commercialDeleteUser(user.id);
    } catch (error) {
      fail(error);
      return;
    }
    // Deleting oneself ends what this page may load: start the page anew.
    await reload().catch(() => window.location.reload());
  };

  const generateCodes = () =>
    act(async () => {
      if (!loaded?.userId) return;
      if (!recoveryPassword) {
        showNotice({ title: t('settings.users.enterPasswordTitle'), message: t('settings.users.enterPasswordMessage') });
        return;
      }
      setCodes(await commercialGenerateRecoveryCodes(loaded.userId, recoveryPassword));
      setRecoveryPassword('');
      showNotice({ title: t('settings.users.generatedTitle'), message: t('settings.users.generatedMessage') });
    });

  if (!loaded) return <div className="kv-settings-sections" data-testid="users-tab" />;

  const managerRoles = new Set(loaded.roles.filter((r) => r.permissions.includes('user.manage')).map((r) => r.id));
  const managers = loaded.users.filter((u) => u.enabled && managerRoles.has(u.role_id));
  const onlyManager = managers.length <= 1 ? managers[0]?.id : undefined;

  return (
    <div className="kv-settings-sections" data-testid="users-tab">
      {loaded.setupRequired && (
        <section className="kv-section" data-testid="init-admin">
          <h3>{t('settings.users.initTitle')}</h3>
          <PasswordField value={adminPassword} placeholder={t('settings.users.initPlaceholder')} onChange={setAdminPassword} />
          <button type="button" className="kv-button" onClick={() => void initAdmin()}>
            {t('settings.users.create')}
          </button>
          <PasswordChips password={adminPassword} />
        </section>
      )}
      <section className="kv-section">
        <h3>{t('settings.users.title')}</h3>
        <div className="kv-choice-row">
          <div className="kv-field">
            <span>{t('settings.users.newRole')}</span>
            <input
              value={roleName}
              placeholder={t('settings.users.roleName')}
              onChange={(event) => setRoleName(event.target.value)}
              data-testid="new-role-name"
            />
            <button type="button" className="kv-button" onClick={() => void addRole()} data-testid="new-role-add">
              {t('settings.users.add')}
            </button>
          </div>
          <div className="kv-field">
            <span>{t('settings.users.newUser')}</span>
            <input
              value={newUser.username}
              placeholder={t('settings.users.username')}
              onChange={(event) => setNewUser({ ...newUser, username: event.target.value })}
              data-testid="new-user-name"
            />
            <input
              type="password"
              value={newUser.password}
              placeholder={t('settings.users.password')}
              autoComplete="new-password"
              onChange={(event) => setNewUser({ ...newUser, password: event.target.value })}
              data-testid="new-user-password"
            />
            <select value={newUser.roleId} onChange={(event) => setNewUser({ ...newUser, roleId: event.target.value })} data-testid="new-user-role">
              {loaded.roles.map((role) => (
                <option key={role.id} value={role.id}>
                  {roleLabel(role)}
                </option>
              ))}
            </select>
            <button type="button" className="kv-button" onClick={() => void addUser()} data-testid="new-user-add">
              {t('settings.users.add')}
            </button>
            <PasswordChips password={newUser.password} />
          </div>
        </div>
      </section>
      <section className="kv-section">
        <h3>{t('settings.users.matrix')}</h3>
        <table className="kv-table" data-testid="role-matrix">
          <thead>
            <tr>
              <th>{t('settings.users.role')}</th>
              <th>{t('settings.users.permissions')}</th>
            </tr>
          </thead>
          <tbody>
            {loaded.roles.map((role) => (
              <tr key={role.id} data-testid={`role-row-${role.name}`}>
                <td>
                  {roleLabel(role)}
                  {role.id !== ADMIN_ROLE_ID && (
                    <button
                      type="button"
                      className="kv-link"
                      title={t('settings.users.deleteRole')}
                      onClick={() => void deleteRole(role)}
                      data-testid="role-delete"
                    >
                      ✕
                    </button>
                  )}
                </td>
                <td className="kv-permission-grid">
                  {permissionNames.map((permission) => (
                    <label key={permission}>
                      <input
                        type="checkbox"
                        checked={role.permissions.includes(permission)}
                        disabled={role.id === ADMIN_ROLE_ID}
                        onChange={() => togglePermission(role, permission)}
                        data-testid={`permission-${permission}`}
                      />
                      {permissionLabel(permission)}
                    </label>
                  ))}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>
      <section className="kv-section">
        <h3>{t('settings.users.users')}</h3>
        <table className="kv-table" data-testid="user-list">
          <tbody>
            {loaded.users.map((user) =>
              editing?.id === user.id ? (
                <tr key={user.id} data-testid={`user-row-${user.username}`}>
                  <td colSpan={4}>
                    <input
                      value={editing.username}
                      placeholder={t('settings.users.username')}
                      onChange={(event) => setEditing({ ...editing, username: event.target.value })}
                    />
                    <input
                      value={editing.displayName}
                      placeholder={t('settings.users.displayName')}
                      onChange={(event) => setEditing({ ...editing, displayName: event.target.value })}
                    />
                    <input
                      type="password"
                      value={editing.newPassword}
                      placeholder={t('settings.users.newPassword')}
                      autoComplete="new-password"
                      onChange={(event) => setEditing({ ...editing, newPassword: event.target.value })}
                    />
                    {user.id === loaded.userId && editing.newPassword && (
                      <input
                        type="password"
                        value={editing.currentPassword}
                        placeholder={t('settings.users.currentPassword')}
                        onChange={(event) => setEditing({ ...editing, currentPassword: event.target.value })}
                      />
                    )}
                    <button type="button" className="kv-button" onClick={() => void saveEdit(user)}>
                      {t('settings.users.save')}
                    </button>
                    <button type="button" className="kv-button" onClick={() => setEditing(null)}>
                      {t('settings.users.cancel')}
                    </button>
                    {editing.newPassword && <PasswordChips password={editing.newPassword} />}
                  </td>
                </tr>
              ) : (
                <tr key={user.id} data-testid={`user-row-${user.username}`}>
                  <td>
                    {user.username} / {user.display_name}
                  </td>
                  <td>
                    <select value={user.role_id} onChange={(event) => void updateUser(user, { roleId: event.target.value })}>
                      {loaded.roles.map((role) => (
                        <option key={role.id} value={role.id}>
                          {roleLabel(role)}
                        </option>
                      ))}
                    </select>
                  </td>
                  <td>
                    <label>
                      <input type="checkbox" checked={user.enabled} onChange={() => void updateUser(user, { enabled: !user.enabled })} />
                      {t('settings.users.enabled')}
                    </label>
                  </td>
                  <td>
                    <button
                      type="button"
                      className="kv-button"
                      onClick={() =>
                        setEditing({
                          id: user.id,
                          username: user.username,
                          displayName: user.display_name,
                          newPassword: '',
                          currentPassword: '',
                        })
                      }
                    >
                      {t('settings.users.edit')}
                    </button>
                    <button
                      type="button"
                      className="kv-button"
                      style={{ visibility: user.id === onlyManager ? 'hidden' : 'visible' }}
                      onClick={() => void deleteUser(user)}
                      data-testid="user-delete"
                    >
                      {t('settings.users.delete')}
                    </button>
                  </td>
                </tr>
              ),
            )}
          </tbody>
        </table>
      </section>
      <section className="kv-section" ref={recoverySection} data-testid="recovery-section">
        <h3>{t('settings.users.recoveryTitle')}</h3>
        <p className="kv-hint">{t('settings.users.recoveryStatus', { count: loaded.unusedCodes ?? 0 })}</p>
        <PasswordField value={recoveryPassword} placeholder={t('settings.users.recoveryPlaceholder')} onChange={setRecoveryPassword} />
        <button type="button" className="kv-button" onClick={() => void generateCodes()}>
          {t('settings.users.generate')}
        </button>
        {codes.length > 0 && (
          <div className="kv-alert" data-testid="recovery-codes">
            <p>{t('settings.users.saveNow')}</p>
            <div className="kv-code-grid">
              {codes.map((code) => (
                <code key={code}>{code}</code>
              ))}
            </div>
          </div>
        )}
      </section>
    </div>
  );
}
