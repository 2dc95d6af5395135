import { useEffect, useRef } from 'react';
import { useSearchParams } from 'react-router';
import { useTranslation } from 'react-i18next';
import { Spinner } from '../../shell/LoadingCard';
import { PasswordChips, PasswordField } from './PasswordInputs';
import { RoleMatrix, UserTable } from './UsersTables';
import { useUsersAdmin } from './useUsersAdmin';

export function UsersTab() {
  const { t } = useTranslation();
  const admin = useUsersAdmin();
  const { loaded, adminPassword, setAdminPassword, roleName, setRoleName, newUser, setNewUser, recoveryPassword, setRecoveryPassword, codes } = admin;
  const { roleLabel, initAdmin, addRole, addUser, generateCodes } = admin;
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
  // New codes are shown this once: they come into view, above the notice that they were made.
  const codesBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (codes.length > 0) codesBox.current?.scrollIntoView({ block: 'start' });
  }, [codes]);

  if (!loaded) {
    return (
      <div className="kv-settings-sections" data-testid="users-tab" aria-busy="true">
        <Spinner label={t('common.loading')} />
      </div>
    );
  }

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
      <RoleMatrix admin={admin} loaded={loaded} />
      <UserTable admin={admin} loaded={loaded} onlyManager={onlyManager} />
      <section className="kv-section" ref={recoverySection} data-testid="recovery-section">
        <h3>{t('settings.users.recoveryTitle')}</h3>
        <p className="kv-hint">{t('settings.users.recoveryStatus', { count: loaded.unusedCodes ?? 0 })}</p>
        <PasswordField value={recoveryPassword} placeholder={t('settings.users.recoveryPlaceholder')} onChange={setRecoveryPassword} />
        <button type="button" className="kv-button" onClick={() => void generateCodes()} data-testid="recovery-generate">
          {t('settings.users.generate')}
        </button>
        {codes.length > 0 && (
          <div className="kv-alert" data-testid="recovery-codes" ref={codesBox}>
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
