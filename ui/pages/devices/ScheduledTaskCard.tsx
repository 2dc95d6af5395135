import { useTranslation } from 'react-i18next';
import { formatDateTime } from '../../shell/dates';
import { storedTextLabel } from '../../shell/storedTexts';
import { formatCadence, type ScheduledBackupTask } from '../../shell/settings';

type Text = (key: string, values?: Record<string, unknown>) => string;

/** The devices a run failed on or skipped, one line each. */
export const issueLines = (summary: ScheduledBackupTask['lastSummary'], s: Text) =>
  [...(summary?.failedDevices ?? []), ...(summary?.skippedDevices ?? [])].map((issue) =>
    s('issue', { name: issue.deviceName, ip: issue.deviceIp, reason: storedTextLabel('records.tasks', issue.reason) }),
  );

interface ScheduledTaskCardProps {
  task: ScheduledBackupTask;
  running: boolean;
  onOpen: () => void;
  onToggle: () => void;
  onRunNow: () => void;
  onRemove: () => void;
}

/** One scheduled backup: its cadence, state, next and latest run, with switch, run now and delete. */
export function ScheduledTaskCard({ task, running, onOpen, onToggle, onRunNow, onRemove }: ScheduledTaskCardProps) {
  const { t } = useTranslation();
  const s: Text = (key, values) => t(`scheduledBackups.dialog.${key}`, values ?? {});
  const nextRun = (task: ScheduledBackupTask) => (task.nextRunAt ? formatDateTime(task.nextRunAt) : s('notScheduled'));
  // A due run that has not started waits for a sign-in (the scheduler holds it); it is late, not failed.
  const waiting = (task: ScheduledBackupTask) => task.enabled && !!task.nextRunAt && Date.parse(task.nextRunAt) < Date.now() - 60_000;
  const latest = (task: ScheduledBackupTask) =>
    task.lastSummary
      ? s('latestCounts', { s: task.lastSummary.success, a: task.lastSummary.failed + (task.lastSummary.skippedDevices?.length ?? 0) }) +
        (task.lastSummary.delayedFrom ? s('delayedRun', { time: formatDateTime(task.lastSummary.delayedFrom) }) : '')
      : s('notRun');

  return (
    <div className="kv-schedule-task" onClick={onOpen} data-testid="schedule-task">
      <strong>{task.name}</strong>
      <span>{formatCadence(task.cadence)}</span>
      <span className={task.enabled ? 'kv-badge kv-good' : 'kv-badge kv-amber'}>{task.enabled ? s('enabled') : s('disabled')}</span>
      <span>{s('deviceCount', { n: task.deviceIds.length })}</span>
      <span>
        {s('nextRun')}
        {nextRun(task)}
      </span>
      <span data-testid="schedule-task-latest">
        {s('latest')}
        {latest(task)}
      </span>
      {waiting(task) && (
        <span className="kv-badge kv-amber" data-testid="schedule-task-waiting">
          {s('waiting')}
        </span>
      )}
      {issueLines(task.lastSummary, s).length > 0 && (
        <ul className="kv-schedule-issues" data-testid="schedule-task-issues">
          {issueLines(task.lastSummary, s).map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ul>
      )}
      <div className="kv-dialog-buttons" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="kv-button" onClick={onToggle}>
          {task.enabled ? s('disable') : s('enable')}
        </button>
        <button type="button" className="kv-button" disabled={running} onClick={onRunNow} data-testid="schedule-run-now">
          {running ? '…' : ''}
          {s('runNow')}
        </button>
        <button type="button" className="kv-button" onClick={onRemove}>
          {s('delete')}
        </button>
      </div>
    </div>
  );
}
