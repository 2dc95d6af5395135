// Names, storage keys and events shared by every page.
export const brandConfig = {
  id: 'default',
  productName: 'Kalvenor',
  loginTitle: '登录 Kalvenor',
  sidebarTitle: 'Kalvenor',
  sidebarSubtitle: '网络运维一体化工作台',
  // Empty: the built-in "/logo.png" is used.
  logoPath: '',
  emailSenderExample: 'Kalvenor <noreply@example.com>',
  storageKey: 'kalvenor:app-settings',
  // Default obfuscation passphrases. They are the same on every installation unless the installation's
  // obfuscation setting replaces them, so they only keep secrets out of plain sight in the store files.
  encryptionKey: 'kalvenor-model-keys-pw-2026-01',
  defaultEncryptionKey: 'kalvenor-store-fallback-pw-1961',
  scheduledBackupsStorageKey: 'kalvenor:scheduled-backups',
  openTaskHistoryEvent: 'kalvenor-open-task-history',
  filePrefix: 'kalvenor',
  appDataDirName: 'kalvenor',
  webhookExamplePath: 'kalvenor',
} as const;

export const appVersion = '1.2.11';

/** "[Kalvenor] text": the subject line of notifications. */
export function productPrefixedSubject(text: string): string {
  return `[${brandConfig.productName}] ${text}`;
}
