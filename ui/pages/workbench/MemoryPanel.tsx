import { useState } from 'react';
import type { WorkbenchSession } from '../../shell/workbenchSessions';
import { correctionDefault, describeMemory, type ActiveContext, type EnvironmentMemory } from '../../workbench/memory';
import { policyLineValues, useMemoryPanel } from '../../workbench/page/useMemoryPanel';

type Label = (key: string, values?: Record<string, unknown>) => string;
type Panel = ReturnType<typeof useMemoryPanel>;

function MemoryItem({ panel, memory, t }: { panel: Panel; memory: EnvironmentMemory; t: Label }) {
  const [correction, setCorrection] = useState<string | null>(null);
  const view = describeMemory(memory);
  return (
    <li className="wb-memory" data-testid="wb-memory" data-memory-id={memory.id} data-status={view.status}>
      <div>
        <strong>{view.subject}</strong> · {view.predicate} · <code>{view.value}</code>
      </div>
      <div className="wb-memory-meta">
        {t('memory.sources')}: {view.sources.join(', ')} · {t('memory.dependencies')}: {view.dependencies.join(', ') || '*'}
      </div>
      {correction === null ? (
        <div className="wb-buttons">
          {view.status === 'candidate' ? (
            <>
              <button type="button" data-testid="wb-memory-confirm" disabled={panel.working} onClick={() => void panel.confirm(memory)}>
                {t('memory.confirm')}
              </button>
              <button type="button" data-testid="wb-memory-reject" disabled={panel.working} onClick={() => void panel.reject(memory)}>
                {t('memory.reject')}
              </button>
            </>
          ) : null}
          <button type="button" data-testid="wb-memory-correct" disabled={panel.working} onClick={() => setCorrection(correctionDefault(memory))}>
            {t('memory.correct')}
          </button>
          <button type="button" data-testid="wb-memory-stale" disabled={panel.working} onClick={() => void panel.markStale(memory)}>
            {t('memory.markStale')}
          </button>
          <button type="button" data-testid="wb-memory-delete" disabled={panel.working} onClick={() => void panel.remove(memory)}>
            {t('memory.delete')}
          </button>
        </div>
      ) : (
        <label className="wb-memory-correction">
          <span>{t('memory.correctionPrompt')}</span>
          <textarea data-testid="wb-memory-correction" value={correction} maxLength={20000} onChange={(event) => setCorrection(event.target.value)} />
          <span className="wb-buttons">
            <button
              type="button"
              className="kv-primary"
              data-testid="wb-memory-correction-save"
              disabled={panel.working}
              onClick={() => {
                const answer = correction;
                setCorrection(null);
                void panel.correct(memory, answer);
              }}
            >
              {t('memory.save')}
            </button>
            <button type="button" data-testid="wb-memory-correction-cancel" onClick={() => setCorrection(null)}>
              {t('memory.cancel')}
            </button>
          </span>
        </label>
      )}
    </li>
  );
}

export function MemoryPanel({
  session,
  t,
  saveContext,
}: {
  session: WorkbenchSession | null;
  t: Label;
  saveContext: (id: string, context: ActiveContext) => void;
}) {
  const panel = useMemoryPanel(session, saveContext);
  const { data, state } = panel;
  const yesNo = (value: boolean) => (value ? t('memory.yes') : t('memory.no'));
  return (
    <details
      className="wb-memory-panel"
      data-testid="wb-memory-panel"
      data-compact={panel.compact}
      open={panel.open}
      onToggle={(event) => panel.setOpen((event.target as HTMLDetailsElement).open)}
    >
      <summary data-testid="wb-memory-toggle">{t('memory.panel')}</summary>
      {panel.open ? (
        <div className="wb-memory-body" data-testid="wb-memory-body" data-loaded={!!data} data-busy={panel.working}>
          <div className="wb-buttons">
            <button type="button" data-testid="wb-memory-refresh" onClick={() => void panel.reload()}>
              {t('memory.refresh')}
            </button>
            <button type="button" data-testid="wb-memory-clear-context" disabled={panel.working} onClick={() => void panel.clearContext()}>
              {t('memory.clearContext')}
            </button>
          </div>
          {panel.error ? (
            <div className="wb-memory-error" role="alert" data-testid="wb-memory-error">
              {panel.error}
            </div>
          ) : null}
          <h3>{t('memory.entities')}</h3>
          {panel.entities.length ? (
            <ul>
              {panel.entities.map((entity) => (
                <li key={`${entity.type}:${entity.id}`} data-testid="wb-entity" data-entity={`${entity.type}:${entity.id}`} data-pinned={entity.pinned}>
                  {t(`memory.kinds.${entity.type}`)} {entity.id}{' '}
                  <button type="button" data-testid="wb-entity-pin" disabled={panel.working} onClick={() => void panel.pin(entity)}>
                    {entity.pinned ? t('memory.unpin') : t('memory.pin')}
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <div className="wb-memory-meta">{t('memory.noEntities')}</div>
          )}
          {state.investigation ? (
            <div data-testid="wb-memory-investigation">
              <strong>{t('memory.investigation')}</strong> {t('memory.investigationLine', state.investigation)}
            </div>
          ) : null}
          {state.authorization ? (
            <div data-testid="wb-memory-authorization">
              <strong>{t('memory.authorization')}</strong>{' '}
              {t('memory.authorizationLine', {
                ssh: yesNo(state.authorization.sshAllowed),
                write: yesNo(state.authorization.writeAllowed),
                historical: yesNo(state.authorization.historicalDataOnly),
                pending: state.authorization.pending,
              })}
            </div>
          ) : null}
          {!data ? (
            <div className="wb-memory-meta">{t('memory.loading')}</div>
          ) : (
            <>
              {data.groups.length === 0 ? <div className="wb-memory-meta">{t('memory.empty')}</div> : null}
              {data.groups.map((group) => (
                <section key={group.key} data-testid={`wb-memory-group-${group.key}`}>
                  <h3>{t(`memory.groups.${group.key}`)}</h3>
                  <ul>
                    {group.memories.map((memory) => (
                      <MemoryItem key={memory.id} panel={panel} memory={memory} t={t} />
                    ))}
                  </ul>
                </section>
              ))}
              <h3>{t('memory.policies', { count: data.policyCount })}</h3>
              <div className="wb-buttons">
                <button type="button" data-testid="wb-policy-ssh" disabled={panel.working} onClick={() => void panel.addPolicy('ssh_access')}>
                  {t('memory.denySsh')}
                </button>
                <button type="button" data-testid="wb-policy-write" disabled={panel.working} onClick={() => void panel.addPolicy('configuration_write')}>
                  {t('memory.denyWrite')}
                </button>
              </div>
              <ul>
                {data.policies.map((policy) => (
                  <li key={policy.id} data-testid="wb-policy" data-policy-id={policy.id} data-status={policy.status} data-type={policy.policyType}>
                    {t('memory.policyLine', policyLineValues(policy))}{' '}
                    {policy.active && policy.status === 'active' ? (
                      <button type="button" data-testid="wb-policy-delete" disabled={panel.working} onClick={() => void panel.deletePolicy(policy)}>
                        {t('memory.delete')}
                      </button>
                    ) : null}
                  </li>
                ))}
              </ul>
              {data.incidents.length ? (
                <>
                  <h3>{t('memory.incidents')}</h3>
                  <ul>
                    {data.incidents.map((incident) => (
                      <li key={incident.id} data-testid="wb-incident" data-status={incident.status}>
                        {t('memory.incidentLine', {
                          symptom: incident.symptom,
                          rootCause: incident.rootCause,
                          source: String((incident as Record<string, unknown>).sourceRef ?? (incident as Record<string, unknown>).source ?? ''),
                        })}{' '}
                        {incident.status !== 'deleted' ? (
                          <button type="button" data-testid="wb-incident-delete" disabled={panel.working} onClick={() => void panel.deleteIncident(incident)}>
                            {t('memory.delete')}
                          </button>
                        ) : null}
                      </li>
                    ))}
                  </ul>
                </>
              ) : null}
              <h3>{t('memory.usage', { count: data.usageCount })}</h3>
              <ul data-testid="wb-memory-usage">
                {data.firstUsage.map((entry) => (
                  <li key={entry.id} className="wb-memory-meta">
                    {entry.memoryType} · {entry.memoryId} · {entry.recallReason}
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      ) : null}
    </details>
  );
}
