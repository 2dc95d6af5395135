import { useTranslation } from 'react-i18next';
import { PasswordChips } from './PasswordInputs';
import { permissionNames } from './permissionNames';
import { ADMIN_ROLE_ID, type Loaded, type UsersAdmin } from './useUsersAdmin';

/** Each role's permissions as a row of boxes; the administrator's role is fixed. */
export function RoleMatrix({ admin, loaded }: { admin: UsersAdmin; loaded: Loaded }) {
  const { t } = useTranslation();
  const { roleLabel, permissionLabel, deleteRole, togglePermission } = admin;
  return (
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
  );
}

/** The users with their role, enabled state and an editor in place; the only user manager cannot be deleted. */
export function UserTable({ admin, loaded, onlyManager }: { admin: UsersAdmin; loaded: Loaded; onlyManager: string | undefined }) {
  const { t } = useTranslation();
  const { editing, setEditing, roleLabel, updateUser, saveEdit, deleteUser } = admin;
  return (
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
  );
}
