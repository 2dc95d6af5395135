import { storedTextLabel } from '../../shell/storedTexts';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { type ConfigDiff, formatConfigDiff } from '../../devices/configDiff';
import type { ConfigVersion } from '../../devices/deviceStore';
import { CopyButton, exportConfigText, zhTime } from './configHistoryParts';
import type { useConfigExplanation } from './inspection/ConfigExplanation';

type Compared = { base: ConfigVersion; target: ConfigVersion; diff: ConfigDiff } | null;

function useConfigText() {
  const { t } = useTranslation();
  return (key: string, values?: Record<string, unknown>) => t(`configHistory.${key}`, values ?? {});
}

interface HistoryTabProps {
  versions: ConfigVersion[];
  versionOptions: ReactNode;
  selectedId: string;
  setSelectedId: (id: string) => void;
  selected: ConfigVersion | null;
  preparing: boolean;
  who: string;
  exportFailed: string;
  viewProps: ReturnType<typeof useConfigExplanation>['viewProps'];
  onRollback: () => void;
}

/** The stored versions: one chosen, its text, its copy, export and the rollback preview. */
export function HistoryTab({
  versions,
  versionOptions,
  selectedId,
  setSelectedId,
  selected,
  preparing,
  who,
  exportFailed,
  viewProps,
  onRollback,
}: HistoryTabProps) {
  const c = useConfigText();
  return (
    <div>
      <label className="kv-field">
        {c('selectVersion')}
        <select value={selectedId} onChange={(e) => setSelectedId(e.target.value)} data-testid="config-version-select">
          {versionOptions}
        </select>
      </label>
      <span className="kv-hint" data-testid="config-version-count">
        {c('versionCount', { n: versions.length, count: versions.length })}
      </span>
      <div className="kv-dialog-buttons">
        <button type="button" className="kv-button" disabled={preparing || !selected} onClick={onRollback} data-testid="config-rollback">
          {preparing ? c('rollbackWorking') : c('rollback')}
        </button>
        {selected && <CopyButton text={String(selected.config ?? '')} />}
        {selected && (
          <button
            type="button"
            className="kv-button"
            onClick={() => void exportConfigText(`${who}_config_${selected.id}.txt`, String(selected.config ?? ''), exportFailed)}
          >
            {c('export')}
          </button>
        )}
      </div>
      <p className="kv-hint">{c('rollbackNote')}</p>
      {selected && (
        <>
          <p>
            {c('capturedAt')}
            {zhTime(selected.timestamp)}
            <br />
            {c('description')}
            {storedTextLabel('records.configVersions', selected.description) || c('noDescription')}
          </p>
          <pre className="kv-config-text" data-testid="config-version-text" {...viewProps}>
            {selected.config}
          </pre>
        </>
      )}
    </div>
  );
}

interface CompareTabProps {
  versionOptions: ReactNode;
  baseId: string;
  setBaseId: (id: string) => void;
  selectedId: string;
  setSelectedId: (id: string) => void;
  compared: Compared;
  onCompare: () => void;
}

/** Two versions side by side with what was added, removed and changed between them. */
export function CompareTab({ versionOptions, baseId, setBaseId, selectedId, setSelectedId, compared, onCompare }: CompareTabProps) {
  const c = useConfigText();
  const versionChoice = (label: string, value: string, choose: (id: string) => void, testId: string) => (
    <label className="kv-field">
      {label}
      <select value={value} onChange={(e) => choose(e.target.value)} data-testid={testId}>
        <option value="">{c('choose')}</option>
        {versionOptions}
      </select>
    </label>
  );

  return (
    <div>
      <div className="kv-form-grid">
        {versionChoice(c('base'), baseId, setBaseId, 'compare-base')}
        {versionChoice(c('compared'), selectedId, setSelectedId, 'compare-target')}
      </div>
      <button type="button" className="kv-button kv-primary" disabled={!baseId || !selectedId} onClick={onCompare} data-testid="compare-start">
        {c('startCompare')}
      </button>
      {(!baseId || !selectedId) && <p className="kv-hint">{c('chooseTwo')}</p>}
      {compared ? (
        <div data-testid="compare-result">
          <h3>{c('diffTitle')}</h3>
          <CopyButton text={formatConfigDiff(compared.diff)} label={c('copyDiff')} />
          <div className="kv-side-by-side">
            <div>
              <h4>
                {c('baseColumn')} · {zhTime(compared.base.timestamp)}
              </h4>
              <pre className="kv-config-text">{compared.base.config}</pre>
            </div>
            <div>
              <h4>
                {c('comparedColumn')} · {zhTime(compared.target.timestamp)}
              </h4>
              <pre className="kv-config-text">{compared.target.config}</pre>
            </div>
          </div>
          <h4>{c('summary')}</h4>
          <pre className="kv-config-text" data-testid="diff-summary">
            {formatConfigDiff(compared.diff)}
          </pre>
          <p>
            <span data-testid="diff-added">{c('added', { n: compared.diff.added.length })}</span>{' '}
            <span data-testid="diff-removed">{c('removed', { n: compared.diff.removed.length })}</span>{' '}
            <span data-testid="diff-modified">{c('modified', { n: compared.diff.modified.length })}</span>
          </p>
        </div>
      ) : (
        <p className="kv-hint">{c('beforeCompare')}</p>
      )}
    </div>
  );
}

/** Shown when a device has reached the number of stored versions that asks for a clean-up. */
export function ConfigReminder({ who, count, onLater, onToHistory }: { who: string; count: number; onLater: () => void; onToHistory: () => void }) {
  const c = useConfigText();
  return (
    <div className="kv-backdrop">
      <div className="kv-dialog" role="dialog" aria-modal="true" aria-label={c('reminder.title')} data-testid="config-reminder">
        <h2>{c('reminder.title')}</h2>
        <p>{c('reminder.reached', { name: who, n: count })}</p>
        <p>{c('reminder.advice')}</p>
        <p>{c('reminder.where')}</p>
        <p>
          {c('reminder.location')}
          {c('reminder.path')}
        </p>
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" data-dialog-close onClick={onLater}>
            {c('reminder.later')}
          </button>
          <button type="button" className="kv-button kv-primary" onClick={onToHistory}>
            {c('reminder.toHistory')}
          </button>
        </div>
      </div>
    </div>
  );
}
