import { useEffect, useState } from 'react';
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
import { shownError } from '../../shell/coreErrors';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { currentLanguage } from '../../shell/language';
import { checkPasswordStrength } from '../../shell/passwordStrength';
import { loadSession } from '../../shell/session';
import { labelOr } from './labels';

export const ADMIN_ROLE_ID = 'role-admin';

export interface Loaded {
  setupRequired: boolean;
  userId: string | null;
  unusedCodes: number | null;
  roles: RoleRecord[];
  users: UserRecord[];
}

export interface EditState {
  id: string;
  username: string;
  displayName: string;
  newPassword: string;
  currentPassword: string;
}

/** Users, roles and recovery codes as the core holds them, and every change to them; each change reloads. */
export function useUsersAdmin() {
  const { t } = useTranslation();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [adminPassword, setAdminPassword] = useState('');
  const [roleName, setRoleName] = useState('');
  const [newUser, setNewUser] = useState({ username: '', password: '', roleId: '' });
  const [editing, setEditing] = useState<EditState | null>(null);
  const [recoveryPassword, setRecoveryPassword] = useState('');
  const [codes, setCodes] = useState<string[]>([]);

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

  return {
    loaded,
    adminPassword,
    setAdminPassword,
    roleName,
    setRoleName,
    newUser,
    setNewUser,
    editing,
    setEditing,
    recoveryPassword,
    setRecoveryPassword,
    codes,
    roleLabel,
    permissionLabel,
    initAdmin,
    addRole,
    addUser,
    togglePermission,
    deleteRole,
    updateUser,
    saveEdit,
    deleteUser,
    generateCodes,
  };
}

export type UsersAdmin = ReturnType<typeof useUsersAdmin>;
