import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { stackBadge, stackLinkRows, stackMemberRows, stackStateOf } from '../../topology/stackPanel';
import { Table } from './CollectionTabs';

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
      {members.length === 0 ? (
        <>
          <h4>{s('members')}</h4>
          <p className="kv-hint" data-testid="stack-no-members">
            {s('noMembers')}
          </p>
        </>
      ) : (
        <Table
          title={s('members')}
          headers={['member', 'device', 'serial', 'role', 'status'].map((column) => s(`memberColumns.${column}`))}
          rows={members.map((row) => [row.memberId, row.deviceName, row.serialNumber, row.role, row.status])}
        />
      )}
      {links.length > 0 && (
        <Table
          title={s('links')}
          headers={['a', 'b', 'status', 'source', 'agreement'].map((column) => s(`linkColumns.${column}`))}
          rows={links.map((row) => [row.aSide, row.bSide, row.status, s(`sources.${row.source}`), row.agrees ? s('agreementYes') : s('agreementPending')])}
        />
      )}
      {(
        [
          ['findings', findings],
          ['gaps', gaps],
        ] as const
      ).map(([title, lines]) =>
        lines.length > 0 ? (
          <div key={title} data-testid={`stack-${title}`}>
            <h4>{s(title)}</h4>
            {lines.map((line) => (
              <div key={line}>• {line}</div>
            ))}
          </div>
        ) : null,
      )}
    </section>
  );
}
