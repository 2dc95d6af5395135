import { subscribeScheduledBackups } from '../shell/settings/scheduledBackups';

/**
 * Keeps the scheduler of the scheduled backups running while a backup is enabled: whether one is, is read now and
 * after every change of the task store; `start` (which loads the scheduler) runs when one is, its stop when none
 * is. A start that fails is tried again with the next change. The answer ends it all, the scheduler with it.
 */
export function runScheduledBackupsWhileEnabled(deps: {
  hasEnabled: () => Promise<boolean>;
  start: () => Promise<() => void>;
  subscribe?: (listener: () => void) => () => void;
}): () => void {
  let ended = false;
  let wanted = false;
  let startFailed = false;
  let starting = false;
  let stop: (() => void) | null = null;
  let reads = 0;

  const settle = () => {
    if (starting) return;
    if ((ended || !wanted) && stop) {
      stop();
      stop = null;
    } else if (!ended && wanted && !stop && !startFailed) {
      starting = true;
      // Called from a promise so that a start throwing before it returns one still clears `starting`.
      Promise.resolve()
        .then(deps.start)
        .then(
          (stopper) => {
            stop = stopper;
          },
          (error) => {
            startFailed = true;
            console.error('启动定时备份调度失败:', error);
          },
        )
        .finally(() => {
          starting = false;
          settle();
        });
    }
  };

  const refresh = () => {
    const read = ++reads;
    deps.hasEnabled().then(
      (enabled) => {
        // A later read answers for the store as it is now.
        if (ended || read !== reads) return;
        wanted = enabled;
        startFailed = false;
        settle();
      },
      (error) => console.error('读取定时备份任务状态失败:', error),
    );
  };

  const unsubscribe = (deps.subscribe ?? subscribeScheduledBackups)(refresh);
  refresh();
  return () => {
    ended = true;
    unsubscribe();
    settle();
  };
}
