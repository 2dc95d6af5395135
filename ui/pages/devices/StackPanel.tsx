import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { stackBadge, stackLinkRows, stackMemberRows, stackStateOf } from '../../topology/stackPanel';

/** The device's stack baseline beside its latest stack observation. */
export function StackPanel({ device }: { device: DeviceRecord }) {
  const { t } = useTranslation();
  const s = (key: string) => t(`links.stack.${key}`);
  const state = useMemo(() => stackStateOf(device), [device]);
  const badge = stackBadge(state.healthState);
  const members = stackMemberRows(state);
  const links = stackLinkRows(state);
  const findings = (state.findings ?? []).slice(0, 4);
  const gaps = (state.evidenceGaps ?? []).slice(0, 4);

  return (
    <section className="kv-stack-panel" data-testid="stack-panel">
      <h3>
        {s('title')}{' '}
        <span className={`kv-badge kv-badge-${badge.tone}`} data-testid="stack-badge" data-tone={badge.tone}>
          {s(`badges.${badge.key}`)}
        </span>
      </h3>
      <dl>
        <dt>{s('logicalDevice')}</dt>
        <dd data-testid="stack-logical">{state.groupName || '-'}</dd>
        <dt>{s('managementIp')}</dt>
        <dd>{state.managementIp || '-'}</dd>
        <dt>{s('currentMaster')}</dt>
        <dd data-testid="stack-master">{state.currentMasterMemberId || '-'}</dd>
        <dt>{s('trustedBaseline')}</dt>
        <dd>{state.hasConfirmedBaseline ? s('baselineConfirmed') : s('baselineUnconfirmed')}</dd>
      </dl>
      <h4>{s('members')}</h4>
      {members.length === 0 ? (
        <p className="kv-hint" data-testid="stack-no-members">{s('noMembers')}</p>
      ) : (
        <table className="kv-table" data-testid="stack-members">
          <thead>
            <tr>
              {['member', 'device', 'serial', 'role', 'status'].map((column) => (
                <th key={column}>{s(`memberColumns.${column}`)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {members.map((row) => (
              <tr key={row.memberId}>
                <td>{row.memberId}</td>
                <td>{row.deviceName}</td>
                <td>{row.serialNumber}</td>
                <td>{row.role}</td>
                <td>{row.status}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {links.length > 0 && (
        <>
          <h4>{s('links')}</h4>
          <table className="kv-table" data-testid="stack-links">
            <thead>
              <tr>
                {['a', 'b', 'status', 'source', 'agreement'].map((column) => (
                  <th key={column}>{s(`linkColumns.${column}`)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {links.map((row) => (
                <tr key={row.id}>
                  <td>{row.aSide}</td>
                  <td>{row.bSide}</td>
                  <td>{row.status}</td>
                  <td>{s(`sources.${row.source}`)}</td>
                  <td>{row.agrees ? s('agreementYes') : s('agreementPending')}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
      {findings.length > 0 && (
        <>
          <h4>{s('findings')}</h4>
          {findings.map((line) => (
            <div key={line}>• {line}</div>
          ))}
        </>
      )}
      {gaps.length > 0 && (
        <>
          <h4>{s('gaps')}</h4>
          {gaps.map((line) => (
            <div key={line}>• {line}</div>
          ))}
        </>
      )}
    </section>
  );
}
