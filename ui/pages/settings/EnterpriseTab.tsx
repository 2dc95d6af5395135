import { shownError } from '../../shell/coreErrors';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { type Decision, isLiveCode, masterConsole } from '../../enterprise';
import type { EnterpriseControlStatus } from '../../shell/commands/enterprise_control';
import { formatDateTime } from '../../shell/dates';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { Spinner } from '../../shell/LoadingCard';
import { type EnterpriseModeConfig, isEnterpriseMaster, type SyncFlag, syncFlags } from '../../shell/settings';
import './enterprise.css';

type Loaded = { record: EnterpriseModeConfig; status: EnterpriseControlStatus };

function statusKey(status: string): 'pending' | 'approved' | 'rejected' {
  return status === 'pending' || status === 'approved' ? status : 'rejected';
}

/** The master console: service, pairing codes, children, sync content and batch approvals. */
export function EnterpriseTab() {
  const { t } = useTranslation();
  const [state, setState] = useState<Loaded | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [address, setAddress] = useState('');
  const tc = (key: string, values?: Record<string, unknown>) => t(`enterprise.console.${key}`, values ?? {});

  const show = (next: Loaded) => {
    setState(next);
    setAddress(next.record.masterAddress ?? '');
  };

  const publish = async (record: EnterpriseModeConfig) => {
    try {
      await masterConsole.publish(record.syncPolicy);
    } catch (error) {
      showNotice({ title: tc('publishFailedTitle'), message: shownError(error) });
    }
  };

  useEffect(() => {
    let alive = true;
    masterConsole
      .open()
      .then(async (opened) => {
        if (!alive) return;
        show(opened);
        if (isEnterpriseMaster(opened.record)) await publish(opened.record);
      })
      .catch((error) => {
        if (!alive) return;
        setFailed(true);
        showNotice({ title: tc('loadFailedTitle'), message: shownError(error) });
      });
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // One action at a time; a failure keeps what was saved before it and shows under `failureTitle`.
  const act = async (work: () => Promise<void>, failureTitle = tc('saveFailedTitle')) => {
    setBusy(true);
    try {
      await work();
    } catch (error) {
      showNotice({ title: failureTitle, message: shownError(error) });
    } finally {
      setBusy(false);
    }
  };

  const saved = (record: EnterpriseModeConfig) => setState((current) => (current ? { ...current, record } : current));

  if (!state) {
    return failed ? <div className="kv-empty-state" data-testid="enterprise-tab-failed" /> : <Spinner label={tc('loading')} />;
  }
  const { record, status } = state;
  if (!isEnterpriseMaster(record)) return <p className="kv-hint">{tc('notMaster')}</p>;

  const now = new Date();
  const liveCodes = record.pairingCodes.filter((code) => isLiveCode(code, now));
  const decisionButtons = (onDecide: (decision: Decision) => Promise<EnterpriseModeConfig>, testId: string) => (
    <div className="kv-option-row">
      {(['approved', 'rejected'] as const).map((decision) => (
        <button
          key={decision}
          type="button"
          className={decision === 'approved' ? 'kv-button kv-primary' : 'kv-button'}
          disabled={busy}
          data-testid={`${testId}-${decision === 'approved' ? 'approve' : 'reject'}`}
          onClick={() => void act(async () => saved(await onDecide(decision)))}
        >
          {tc(decision === 'approved' ? 'approve' : 'reject')}
        </button>
      ))}
    </div>
  );

  return (
    <div className="kv-settings-sections" data-testid="enterprise-tab">
      <section className="kv-section">
        <h3>{tc('serviceTitle')}</h3>
        <p data-testid="enterprise-service-state">{status.running ? tc('running') : tc('stopped')}</p>
        {status.address && (
          <p>
            {tc('childAddress')}: <code data-testid="enterprise-child-address">{status.address}</code>
          </p>
        )}
        {status.fingerprint && (
          <p>
            {tc('fingerprint')}: <code data-testid="enterprise-fingerprint">{status.fingerprint}</code>
          </p>
        )}
        <div className="kv-option-row">
          <button
            type="button"
            className="kv-button"
            disabled={busy}
            data-testid="enterprise-refresh"
            onClick={() =>
              void act(async () => {
                const next = await masterConsole.refresh();
                show(next);
                await publish(next.record);
              }, tc('loadFailedTitle'))
            }
          >
            {tc('refresh')}
          </button>
          {status.running ? (
            <button
              type="button"
              className="kv-button"
              disabled={busy}
              data-testid="enterprise-stop"
              onClick={() =>
                void act(async () => {
                  const stopped = await masterConsole.stop();
                  setState((current) => (current ? { ...current, status: stopped } : current));
                  showNotice({ title: tc('stoppedTitle'), message: tc('stoppedMessage') });
                }, tc('stopFailedTitle'))
              }
            >
              {tc('stop')}
            </button>
          ) : (
            <button
              type="button"
              className="kv-button kv-primary"
              disabled={busy}
              data-testid="enterprise-start"
              onClick={() =>
                void act(async () => {
                  const started = await masterConsole.start();
                  show(started);
                  await publish(started.record);
                  showNotice({ title: tc('startedTitle'), message: started.status.address || tc('startedRunning') });
                }, tc('startFailedTitle'))
              }
            >
              {tc('start')}
            </button>
          )}
        </div>
        <label className="kv-field">
          <span>{tc('addressLabel')}</span>
          <input
            value={address}
            data-testid="enterprise-address"
            onChange={(event) => {
              const value = event.target.value;
              setAddress(value);
              void act(async () => saved(await masterConsole.setMasterAddress(value)));
            }}
          />
        </label>
      </section>

      <section className="kv-section">
        <h3>{tc('pairingTitle')}</h3>
        <button
          type="button"
          className="kv-button kv-primary"
          disabled={busy}
          data-testid="enterprise-generate-code"
          onClick={() =>
            void act(async () => {
              saved(await masterConsole.generatePairingCode());
              showNotice({ title: tc('codeGeneratedTitle'), message: tc('codeGeneratedMessage') });
            })
          }
        >
          {tc('generateCode')}
        </button>
        {liveCodes.length === 0 ? (
          <p className="kv-hint">{tc('noCodes')}</p>
        ) : (
          <ul className="kv-enterprise-list" data-testid="enterprise-codes">
            {liveCodes.map((code) => (
              <li key={code.code} className="kv-option-row">
                <code data-testid="enterprise-code">{code.code}</code>
                <span>
                  {tc('expiresAt')} {formatDateTime(code.expiresAt)}
                </span>
                <button
                  type="button"
                  className="kv-button"
                  disabled={busy}
                  onClick={() => void act(async () => saved(await masterConsole.deletePairingCode(code.code)))}
                >
                  {tc('delete')}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>

      <section className="kv-section">
        <h3>{tc('childrenTitle')}</h3>
        {record.childNodes.length === 0 ? (
          <p className="kv-hint">{tc('noChildren')}</p>
        ) : (
          <ul className="kv-enterprise-list">
            {record.childNodes.map((node) => (
              <li key={node.id} data-testid="enterprise-child" data-node-name={node.nodeName}>
                <strong>{node.nodeName}</strong> · {tc('submitted')} {formatDateTime(node.createdAt)} ·{' '}
                <span data-testid="enterprise-child-status">{tc(`status.${statusKey(node.status)}`)}</span>
                {decisionButtons((decision) => masterConsole.decideNode(node.id, decision), 'enterprise-child')}
              </li>
            ))}
          </ul>
        )}
      </section>

      <section className="kv-section">
        <h3>{tc('syncTitle')}</h3>
        {syncFlags.map((flag: SyncFlag) => (
          <label key={flag} className="kv-option-row">
            <input
              type="checkbox"
              checked={record.syncPolicy[flag] === true}
              disabled={busy}
              data-testid={`enterprise-sync-${flag}`}
              onChange={(event) => {
                const value = event.target.checked;
                void act(async () => {
                  const next = await masterConsole.setSyncFlag(flag, value);
                  saved(next);
                  await publish(next);
                  showToast(tc('savedMessage'), tc('savedTitle'));
                });
              }}
            />
            <span>{tc(`flags.${flag}`)}</span>
          </label>
        ))}
      </section>

      <section className="kv-section">
        <h3>{tc('approvalTitle')}</h3>
        <label className="kv-option-row">
          <input
            type="checkbox"
            checked={record.approvalPolicy.batchDeploymentRequiresMasterApproval === true}
            disabled={busy}
            data-testid="enterprise-require-approval"
            onChange={(event) => {
              const value = event.target.checked;
              void act(async () => saved(await masterConsole.setApprovalRequired(value)));
            }}
          />
          <span>{tc('requireApproval')}</span>
        </label>
        <h4>{tc('approvalsTitle')}</h4>
        {record.batchDeploymentApprovals.length === 0 ? (
          <p className="kv-hint">{tc('noApprovals')}</p>
        ) : (
          <ul className="kv-enterprise-list">
            {record.batchDeploymentApprovals.map((approval) => (
              <li key={approval.id} data-testid="enterprise-approval">
                <strong>{approval.summary}</strong>
                <div>
                  {[approval.nodeName, approval.username || '-', `${approval.targetCount} ${tc('devices')}`, formatDateTime(approval.createdAt)].join(' · ')} ·{' '}
                  <span data-testid="enterprise-approval-status">{tc(`status.${statusKey(approval.status)}`)}</span>
                </div>
                {Array.isArray(approval.targetNames) && approval.targetNames.length > 0 && (
                  <div data-testid="enterprise-approval-targets">
                    {tc('targets')}: {approval.targetNames.join(', ')}
                  </div>
                )}
                {typeof approval.detail === 'string' && approval.detail !== '' && (
                  <div>
                    <span>{tc(approval.operation === 'script' ? 'scriptDetail' : 'fileDetail')}:</span>
                    <pre className="kv-enterprise-detail" data-testid="enterprise-approval-detail">
                      {approval.detail}
                    </pre>
                  </div>
                )}
                {decisionButtons((decision) => masterConsole.decideApproval(approval.id, decision), 'enterprise-approval')}
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
