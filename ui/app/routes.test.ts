import { describe, expect, it } from 'vitest';
import { listedSettingsTabs, navigationEntries, resolveRoute, selectSettingsTab } from './routes';

describe('routing table', () => {
  it.each([
    ['/operations-workbench', { kind: 'page', path: '/operations-workbench' }],
    ['/device-management', { kind: 'page', path: '/device-management' }],
    ['/topology-management', { kind: 'page', path: '/topology-management' }],
    ['/ipam-management', { kind: 'page', path: '/ipam-management' }],
    ['/batch-deployment', { kind: 'page', path: '/batch-deployment' }],
    ['/knowledge-base', { kind: 'page', path: '/knowledge-base' }],
    ['/settings', { kind: 'settings' }],
    ['/model-settings', { kind: 'redirect', to: '/settings?tab=models' }],
    ['/', { kind: 'redirect', to: '/operations-workbench' }],
    ['/no-such-page', { kind: 'redirect', to: '/operations-workbench' }],
    ['/device-management/extra', { kind: 'redirect', to: '/operations-workbench' }],
  ])('%s', (path, decision) => {
    expect(resolveRoute(path)).toEqual(decision);
  });

  it('lists the sidebar entries in order', () => {
    expect(navigationEntries.map((entry) => entry.labelKey)).toEqual([
      'sidebar.operations',
      'sidebar.devices',
      'sidebar.topology',
      'sidebar.ipam',
      'sidebar.deployment',
      'sidebar.knowledge',
    ]);
  });

  it('lists the enterprise tab only on an enterprise master', () => {
    expect(listedSettingsTabs(false)).toEqual(['appearance', 'notifications', 'models', 'users', 'audit', 'data', 'update']);
    expect(listedSettingsTabs(true).at(-1)).toBe('enterprise');
  });

  it.each<[string | null, boolean, string]>([
    [null, false, 'appearance'],
    ['', false, 'appearance'],
    ['bogus', true, 'appearance'],
    ['models', false, 'models'],
    ['workbench', false, 'models'],
    ['audit', false, 'audit'],
    ['enterprise', false, 'users'],
    ['enterprise', true, 'enterprise'],
  ])('tab=%j (master %s) selects %s', (requested, master, tab) => {
    expect(selectSettingsTab(requested, master)).toBe(tab);
  });
});
