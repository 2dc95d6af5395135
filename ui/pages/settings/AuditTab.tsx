import { shownError } from '../../shell/coreErrors';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { brandConfig } from '../../shell/brand';
import { type AuditLogRecord, commercialExportAuditCsv, commercialListAuditLogs } from '../../shell/commands/commercial';
import { formatDateTime } from '../../shell/dates';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { dialog } from '../../shell/native';
import { labelOr } from './labels';

const PAGE_SIZES = [20, 50, 100] as const;

/** The stored detail pretty-printed when it is JSON, else as stored. */
export function prettyDetail(detail: string): string {
  try {
    return JSON.stringify(JSON.parse(detail), null, 2);
  } catch {
    return detail;
  }
}

export function pageCount(entries: number, pageSize: number): number {
  return Math.max(1, Math.ceil(entries / pageSize));
}

export function AuditTab() {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<AuditLogRecord[]>([]);
  const [action, setAction] = useState('all');
  const [pageSize, setPageSize] = useState<number>(20);
  const [page, setPage] = useState(1);
  const [viewed, setViewed] = useState<AuditLogRecord | null>(null);

  const fail = (error: unknown) => showNotice({ title: t('settings.audit.failed'), message: shownError(error) });

  const refresh = async () => {
    try {
      setEntries(await commercialListAuditLogs(''));
      setPage(1);
    } catch (error) {
      fail(error);
    }
  };

  useEffect(() => {
    void refresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const actions = useMemo(() => [...new Set(entries.map((e) => e.action))].sort(), [entries]);
  const filtered = action === 'all' ? entries : entries.filter((e) => e.action === action);
  const pages = pageCount(filtered.length, pageSize);
  const shown = Math.min(page, pages);
  const slice = filtered.slice((shown - 1) * pageSize, shown * pageSize);
  const actionLabel = (name: string) => labelOr(t, 'settings.audit.actions', name);
  const targetLabel = (name: string) => labelOr(t, 'settings.audit.targets', name);

  const exportCsv = async () => {
    try {
      const path = await dialog.save({
        defaultPath: `${brandConfig.filePrefix}-audit.csv`,
        filters: [{ name: 'CSV', extensions: ['csv'] }],
      });
      if (!path) return;
      await commercialExportAuditCsv(path);
      showToast(path, t('settings.audit.exported'));
    } catch (error) {
      fail(error);
    }
  };

  return (
    <div className="kv-settings-sections" data-testid="audit-tab">
      <section className="kv-section">
        <h3>{t('settings.audit.title')}</h3>
        <p className="kv-hint">
          {t('settings.audit.retention')}
          {t('settings.audit.retainedForever')}
        </p>
        <div className="kv-option-row">
          <select
            value={action}
            onChange={(event) => {
              setAction(event.target.value);
              setPage(1);
            }}
            data-testid="audit-action"
          >
            <option value="all">{t('settings.audit.allActions')}</option>
            {actions.map((name) => (
              <option key={name} value={name}>
                {actionLabel(name)}
              </option>
            ))}
          </select>
          <select
            value={pageSize}
            onChange={(event) => {
              setPageSize(Number(event.target.value));
              setPage(1);
            }}
            data-testid="audit-page-size"
          >
            {PAGE_SIZES.map((size) => (
              <option key={size} value={size}>
                {t('settings.audit.perPage', { count: size })}
              </option>
            ))}
          </select>
          <button type="button" className="kv-button" onClick={() => void refresh()} data-testid="audit-refresh">
            {t('settings.audit.refresh')}
          </button>
          <button type="button" className="kv-button" onClick={() => void exportCsv()} data-testid="audit-export">
            {t('settings.audit.export')}
          </button>
        </div>
        <table className="kv-table" data-testid="audit-table">
          <thead>
            <tr>
              <th>{t('settings.audit.time')}</th>
              <th>{t('settings.audit.actor')}</th>
              <th>{t('settings.audit.action')}</th>
              <th>{t('settings.audit.target')}</th>
              <th>{t('settings.audit.details')}</th>
              <th>{t('settings.audit.operation')}</th>
            </tr>
          </thead>
          <tbody>
            {slice.map((entry) => (
              <tr key={entry.id} data-testid="audit-row">
                <td>{formatDateTime(entry.created_at * 1000)}</td>
                <td>{entry.actor}</td>
                <td>{actionLabel(entry.action)}</td>
                <td>{targetLabel(entry.target)}</td>
                <td className="kv-one-line">{entry.detail_json}</td>
                <td>
                  <button type="button" className="kv-link" onClick={() => setViewed(entry)}>
                    {t('settings.audit.view')}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <div className="kv-option-row">
          <span data-testid="audit-footer">{t('settings.audit.footer', { count: filtered.length, page: shown, total: pages })}</span>
          <button type="button" className="kv-button" disabled={shown <= 1} onClick={() => setPage(shown - 1)} data-testid="audit-previous">
            {t('settings.audit.previous')}
          </button>
          <button type="button" className="kv-button" disabled={shown >= pages} onClick={() => setPage(shown + 1)} data-testid="audit-next">
            {t('settings.audit.next')}
          </button>
        </div>
      </section>
      {viewed && (
        <div className="kv-backdrop kv-backdrop-top">
          <div className="kv-dialog" role="dialog" aria-modal="true" data-testid="audit-detail">
            <h3>{t('settings.audit.detailTitle')}</h3>
            <p>ID: {viewed.id}</p>
            <p>
              {t('settings.audit.timeLabel')}
              {formatDateTime(viewed.created_at * 1000)}
            </p>
            <p>
              {t('settings.audit.actorLabel')}
              {viewed.actor}
            </p>
            <p>
              {t('settings.audit.actionLabel')}
              {actionLabel(viewed.action)}
            </p>
            <p>
              {t('settings.audit.targetLabel')}
              {targetLabel(viewed.target)}
            </p>
            <pre className="kv-block">{prettyDetail(viewed.detail_json)}</pre>
            <div className="kv-dialog-buttons">
              <button type="button" className="kv-button" data-dialog-close onClick={() => setViewed(null)}>
                {t('settings.audit.close')}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
