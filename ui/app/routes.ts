// Hash routes of the interface: which page a location shows, and which Settings Center tab it opens.

export const workbenchPath = '/operations-workbench';
export const settingsPath = '/settings';

export const navigationEntries = [
  { path: '/operations-workbench', labelKey: 'sidebar.operations' },
  { path: '/device-management', labelKey: 'sidebar.devices' },
  { path: '/topology-management', labelKey: 'sidebar.topology' },
  { path: '/ipam-management', labelKey: 'sidebar.ipam' },
  { path: '/batch-deployment', labelKey: 'sidebar.deployment' },
  { path: '/knowledge-base', labelKey: 'sidebar.knowledge' },
] as const;

export type PagePath = (typeof navigationEntries)[number]['path'];

export type RouteDecision = { kind: 'page'; path: PagePath } | { kind: 'settings' } | { kind: 'redirect'; to: string };

const pagePaths = new Set<string>(navigationEntries.map((entry) => entry.path));

/** What the location shows: a page, the Settings Center over the last page, or a replacement location. */
export function resolveRoute(pathname: string): RouteDecision {
  if (pathname === '/model-settings') return { kind: 'redirect', to: '/settings?tab=models' };
  if (pathname === settingsPath) return { kind: 'settings' };
  if (pagePaths.has(pathname)) return { kind: 'page', path: pathname as PagePath };
  return { kind: 'redirect', to: workbenchPath };
}

export const settingsTabs = ['appearance', 'notifications', 'models', 'users', 'audit', 'data', 'update', 'enterprise'] as const;

export type SettingsTab = (typeof settingsTabs)[number];

/** The tabs in their order; the enterprise tab exists only on an enterprise master. */
export function listedSettingsTabs(enterpriseMaster: boolean): SettingsTab[] {
  return settingsTabs.filter((tab) => tab !== 'enterprise' || enterpriseMaster);
}

/** The tab selected by the query parameter "tab". */
export function selectSettingsTab(requested: string | null, enterpriseMaster: boolean): SettingsTab {
  if (requested === 'workbench') return 'models';
  if (requested === 'enterprise' && !enterpriseMaster) return 'users';
  const listed = listedSettingsTabs(enterpriseMaster);
  return listed.includes(requested as SettingsTab) ? (requested as SettingsTab) : 'appearance';
}
