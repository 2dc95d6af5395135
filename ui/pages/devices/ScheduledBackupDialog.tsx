import { shownError } from '../../shell/coreErrors';
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { modelLabel, vendorLabel, type DeviceRecord } from '../../devices';
import { scheduledBackupRunner } from '../../operations/backgroundServices';
import { confirmDialog, showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { translate } from '../../shell/i18n';
import { loadAppSettings, scheduledBackupStore, subscribeScheduledBackups, type NotificationChannel, type ScheduledBackupTask } from '../../shell/settings';
import { issueLines, ScheduledTaskCard } from './ScheduledTaskCard';
import './configHistory.css';

interface Form {
  id?: string;
  name: string;
  enabled: boolean;
  deviceIds: string[];
  type: 'daily' | 'weekly';
  weekday: number;
  time: string;
  notifyChannelIds: string[];
  emailSubjectTemplate: string;
  emailBodyTemplate: string;
  webhookBodyTemplate: string;
}

const emptyForm = (deviceIds: string[]): Form => ({
  name: '',
  enabled: true,
  deviceIds,
  type: 'daily',
  weekday: 1,
  time: '02:00',
  notifyChannelIds: [],
  emailSubjectTemplate: '',
  emailBodyTemplate: '',
  webhookBodyTemplate: '',
});

function formOf(task: ScheduledBackupTask): Form {
  return {
    id: task.id,
    name: task.name,
    enabled: task.enabled,
    deviceIds: task.deviceIds,
    type: task.cadence.type,
    weekday: task.cadence.type === 'weekly' ? task.cadence.weekday : 1,
    time: task.cadence.time,
    notifyChannelIds: task.notifyChannelIds,
    emailSubjectTemplate: task.templateOverrides.emailSubjectTemplate ?? '',
    emailBodyTemplate: task.templateOverrides.emailBodyTemplate ?? '',
    webhookBodyTemplate: task.templateOverrides.webhookBodyTemplate ?? '',
  };
}

const weekdayOrder = [1, 2, 3, 4, 5, 6, 0];

/** Scheduled backups: the task list, the task form, run now, switch on and off, delete. */
export function ScheduledBackupDialog({
  capable,
  ticked,
  onClose,
  onDevicesChanged,
}: {
  /** All devices that support configuration backup. */
  capable: DeviceRecord[];
  /** The ticked ones among them. */
  ticked: DeviceRecord[];
  onClose: () => void;
  onDevicesChanged: () => void | Promise<void>;
}) {
  const { t } = useTranslation();
  const s = (key: string, values?: Record<string, unknown>) => t(`scheduledBackups.dialog.${key}`, values ?? {});
  const tickedIds = ticked.map((device) => device.id);
  const tickedKey = tickedIds.join('\n');
  const [tasks, setTasks] = useState<ScheduledBackupTask[] | null>(null);
  const [channels, setChannels] = useState<NotificationChannel[]>([]);
  const [form, setForm] = useState<Form>(() => emptyForm(tickedIds));
  const [running, setRunning] = useState<Set<string>>(new Set());

  const reload = useCallback(async () => {
    try {
      setTasks(await scheduledBackupStore.listScheduledBackupTasks());
    } catch (error) {
      setTasks([]);
      showNotice({ title: translate('scheduledBackups.dialog.loadFailed'), message: shownError(error) });
    }
  }, []);

  useEffect(() => {
    void reload();
    void loadAppSettings().then((settings) => setChannels(settings.notificationChannels));
    return subscribeScheduledBackups(() => void reload());
  }, [reload]);

  // A form that holds no existing task follows the ticked devices.
  useEffect(() => {
    setForm((current) => (current.id ? current : { ...current, deviceIds: tickedKey ? tickedKey.split('\n') : [] }));
  }, [tickedKey]);

  const change = <K extends keyof Form>(key: K, value: Form[K]) => setForm((current) => ({ ...current, [key]: value }));
  const byId = new Map(capable.map((device) => [device.id, device]));
  const scoped = form.deviceIds.map((id) => byId.get(id)).filter((device): device is DeviceRecord => device !== undefined);

  const save = async () => {
    const name = form.name.trim();
    if (!name) return showNotice({ title: s('saveFailed'), message: s('nameRequired') });
    const deviceIds = form.deviceIds.filter((id) => byId.has(id));
    if (deviceIds.length === 0) return showNotice({ title: s('saveFailed'), message: s('devicesRequired') });
    const templateOverrides: ScheduledBackupTask['templateOverrides'] = {};
    for (const key of ['emailSubjectTemplate', 'emailBodyTemplate', 'webhookBodyTemplate'] as const) {
      if (form[key]) templateOverrides[key] = form[key];
    }
    try {
      await scheduledBackupStore.upsertScheduledBackupTask({
        id: form.id,
        name,
        enabled: form.enabled,
        deviceIds,
        cadence: form.type === 'weekly' ? { type: 'weekly', weekday: form.weekday, time: form.time } : { type: 'daily', time: form.time },
        notifyChannelIds: form.notifyChannelIds,
        templateOverrides,
      });
      showToast(s('savedMessage', { name }));
      setForm(emptyForm(tickedIds));
      await reload();
    } catch (error) {
      showNotice({ title: s('saveFailed'), message: shownError(error) });
    }
  };

  const runNow = async (task: ScheduledBackupTask) => {
    setRunning((old) => new Set(old).add(task.id));
    try {
      const summary = await scheduledBackupRunner.runScheduledBackup(task, new Date());
      await onDevicesChanged();
      const lines = [
        s('runTask', { name: task.name }),
        s('runSuccess', { n: summary.success }),
        s('runFailed', { n: summary.failed }),
        s('runSkipped', { n: summary.skippedDevices.length }),
        ...issueLines(summary, s),
      ];
      if (summary.notificationErrors.length > 0) lines.push(`${s('runNotifyErrors')}${summary.notificationErrors.join(s('notifyJoiner'))}`);
      showNotice({ title: summary.status === 'success' ? s('runTitleSuccess') : s('runTitleDone'), message: lines.join('\n') });
      await reload();
    } catch (error) {
      showNotice({ title: s('runFailedTitle'), message: shownError(error) });
    } finally {
      setRunning((old) => {
        const next = new Set(old);
        next.delete(task.id);
        return next;
      });
    }
  };

  const remove = async (task: ScheduledBackupTask) => {
    const confirmed = await confirmDialog({
      title: s('deleteTitle'),
      message: s('deleteMessage', { name: task.name }),
      primaryLabel: s('delete'),
      secondaryLabel: s('cancel'),
    });
    if (!confirmed) return;
    try {
      await scheduledBackupStore.deleteScheduledBackupTask(task.id);
      if (form.id === task.id) setForm(emptyForm(tickedIds));
      await reload();
    } catch (error) {
      showNotice({ title: s('saveFailed'), message: shownError(error) });
    }
  };

  const toggle = async (task: ScheduledBackupTask) => {
    try {
      await scheduledBackupStore.setScheduledBackupTaskEnabled(task.id, !task.enabled);
      await reload();
    } catch (error) {
      showNotice({ title: s('saveFailed'), message: shownError(error) });
    }
  };

  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-schedule-dialog" role="dialog" aria-modal="true" aria-label={s('title')} data-testid="schedule-dialog">
        <div className="kv-settings-header">
          <h2>{s('title')}</h2>
          <button type="button" className="kv-button" data-dialog-close onClick={onClose} data-testid="schedule-close">
            {s('close')}
          </button>
        </div>
        <div className="kv-schedule-body">
          <div>
            <button type="button" className="kv-button" onClick={() => setForm(emptyForm(tickedIds))}>
              {s('newTask')}
            </button>
            <section className="kv-connection">
              <h3>{s('selection')}</h3>
              <p>{s('selectionCount', { n: ticked.length, count: ticked.length })}</p>
              <button type="button" className="kv-button" disabled={ticked.length === 0} onClick={() => change('deviceIds', tickedIds)}>
                {s('useSelection')}
              </button>
            </section>
            {tasks === null ? (
              <p className="kv-hint">{s('loading')}</p>
            ) : tasks.length === 0 ? (
              <p className="kv-hint">{s('empty')}</p>
            ) : (
              tasks.map((task) => (
                <ScheduledTaskCard
                  key={task.id}
                  task={task}
                  running={running.has(task.id)}
                  onOpen={() => setForm(formOf(task))}
                  onToggle={() => void toggle(task)}
                  onRunNow={() => void runNow(task)}
                  onRemove={() => void remove(task)}
                />
              ))
            )}
          </div>
          <div>
            <h3>{s('form')}</h3>
            <div className="kv-form-grid">
              <label className="kv-field">
                {s('name')}
                <input value={form.name} placeholder={s('namePlaceholder')} onChange={(e) => change('name', e.target.value)} data-testid="schedule-name" />
              </label>
              <label className="kv-field">
                {s('frequency')}
                <select value={form.type} onChange={(e) => change('type', e.target.value as Form['type'])} data-testid="schedule-type">
                  <option value="daily">{s('daily')}</option>
                  <option value="weekly">{s('weekly')}</option>
                </select>
              </label>
              {form.type === 'weekly' && (
                <label className="kv-field">
                  {s('weekday')}
                  <select value={form.weekday} onChange={(e) => change('weekday', Number(e.target.value))} data-testid="schedule-weekday">
                    {weekdayOrder.map((day) => (
                      <option key={day} value={day}>
                        {s(`weekdays.${day}`)}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              <label className="kv-field">
                {s('time')}
                <input type="time" value={form.time} onChange={(e) => change('time', e.target.value)} data-testid="schedule-time" />
              </label>
            </div>
            <label className="kv-check">
              <input type="checkbox" checked={form.enabled} onChange={(e) => change('enabled', e.target.checked)} />
              {s('enableAfterSave')}
            </label>
            <h4>{s('channels')}</h4>
            {channels.map((channel) => (
              <label key={channel.id} className="kv-check">
                <input
                  type="checkbox"
                  checked={form.notifyChannelIds.includes(channel.id)}
                  onChange={(e) =>
                    change(
                      'notifyChannelIds',
                      e.target.checked ? [...form.notifyChannelIds, channel.id] : form.notifyChannelIds.filter((id) => id !== channel.id),
                    )
                  }
                />
                {channel.type === 'smtp' ? '✉' : '⇄'} {channel.name}{' '}
                <span className="kv-hint">{channel.enabled ? s('channelEnabled') : s('channelDisabled')}</span>
              </label>
            ))}
            <label className="kv-field">
              {s('subjectOverride')}
              <input value={form.emailSubjectTemplate} placeholder={s('mailPlaceholder')} onChange={(e) => change('emailSubjectTemplate', e.target.value)} />
            </label>
            <label className="kv-field">
              {s('bodyOverride')}
              <textarea value={form.emailBodyTemplate} placeholder={s('mailPlaceholder')} onChange={(e) => change('emailBodyTemplate', e.target.value)} />
            </label>
            <label className="kv-field">
              {s('webhookOverride')}
              <textarea
                value={form.webhookBodyTemplate}
                placeholder={s('webhookPlaceholder')}
                onChange={(e) => change('webhookBodyTemplate', e.target.value)}
              />
            </label>
            <h4>
              {s('scope')} · {s('taskDevices')} <span className="kv-hint">{s('count', { n: form.deviceIds.length })}</span>
            </h4>
            {scoped.length === 0 ? (
              <p className="kv-hint">{s('noDevices')}</p>
            ) : (
              <ul data-testid="schedule-scope">
                {scoped.map((device) => (
                  <li key={device.id}>
                    {device.name}{' '}
                    <span className="kv-hint">
                      {[device.ip, device.vendor && vendorLabel(device.vendor), modelLabel(device.model)].filter(Boolean).join(' · ')}
                    </span>
                    {!device.sshConfig && !device.telnetConfig && <div className="kv-warning">{s('noChannel')}</div>}
                  </li>
                ))}
              </ul>
            )}
            <div className="kv-dialog-buttons">
              <button type="button" className="kv-button" onClick={() => setForm(emptyForm(tickedIds))}>
                {s('reset')}
              </button>
              <button type="button" className="kv-button kv-primary" onClick={() => void save()} data-testid="schedule-save">
                {s('save')}
              </button>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
