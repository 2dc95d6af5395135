import { brandConfig } from '../brand';
import { RecordStore, type StoreBackend } from './recordStore';

// What the frame needs of the scheduled backup tasks: whether any is enabled (closing the window then
// hides it, so the backups keep running) and a notice of every change of the task store.

const listeners = new Set<() => void>();

export function subscribeScheduledBackups(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Called by the task store after every write. */
export function notifyScheduledBackupsChanged(): void {
  for (const listener of listeners) listener();
}

export function createScheduledBackupsReader(backend: StoreBackend) {
  const store = new RecordStore(backend, {
    file: 'scheduled-backups.json',
    key: 'scheduledBackups',
    localKey: brandConfig.scheduledBackupsStorageKey,
    label: '定时备份任务',
  });
  return {
    async hasEnabledScheduledBackup(): Promise<boolean> {
      const stored = (await store.read()) as { tasks?: Array<{ enabled?: unknown }> } | undefined;
      return Array.isArray(stored?.tasks) && stored.tasks.some((task) => task?.enabled === true);
    },
  };
}
