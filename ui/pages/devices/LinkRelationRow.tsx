import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { type LinkRelation, linkTypeLabel } from '../../topology';

const dash = (value: unknown) => (typeof value === 'string' && value ? value : '-');

interface LinkRelationRowProps {
  relation: LinkRelation;
  byId: Map<string, DeviceRecord>;
  saving: boolean;
  onSelectDevice: (device: DeviceRecord) => void;
  onOpenPeer: () => void;
  onConfirm: () => void;
  onDelete: () => void;
}

/** One external link: its type, local and peer ends (an aggregate's members each on a line), source and baseline. */
export function LinkRelationRow({ relation, byId, saving, onSelectDevice, onOpenPeer, onConfirm, onDelete }: LinkRelationRowProps) {
  const { t } = useTranslation();
  const d = (key: string, values?: Record<string, unknown>) => t(`links.dialog.${key}`, values ?? {});
  const members = Array.isArray(relation.members) && relation.members.length > 0 ? relation.members : null;
  return (
    <tr data-testid="link-row" data-relation-id={relation.id}>
      <td>
        {linkTypeLabel(relation.type)}
        {relation.aggregationGroup && <div className="kv-hint">{relation.aggregationGroup}</div>}
      </td>
      <td>
        {members ? (
          <>
            <div>{relation.aggregationGroup || dash(relation.localInterface)}</div>
            {members.map((member) => (
              <div key={member.id} className="kv-hint">
                {dash(member.localInterface)}
              </div>
            ))}
          </>
        ) : (
          dash(relation.localInterface)
        )}
      </td>
      <td>
        {members ? (
          members.map((member) => {
            const name = member.peerDeviceName || member.peerDeviceId || '-';
            const target = member.peerDeviceId ? byId.get(member.peerDeviceId) : undefined;
            return (
              <div key={member.id}>
                {target ? (
                  <button type="button" className="kv-link" onClick={() => onSelectDevice(target)}>
                    {name}
                  </button>
                ) : (
                  name
                )}{' '}
                <span className="kv-hint">{dash(member.peerInterface)}</span>
              </div>
            );
          })
        ) : (
          <>
            <button type="button" className="kv-link" onClick={onOpenPeer} data-testid="link-peer-open">
              {relation.peerDeviceName || relation.peerDeviceId || '-'}
            </button>{' '}
            <span className="kv-hint">{dash(relation.peerInterface)}</span>
          </>
        )}
      </td>
      <td>{typeof relation.source === 'string' ? relation.source : ''}</td>
      <td data-testid="link-baseline">{relation.confirmed ? d('confirmed') : d('pending')}</td>
      <td>
        {!relation.confirmed && (
          <button type="button" className="kv-link" disabled={saving} onClick={onConfirm} data-testid="link-confirm">
            {d('confirm')}
          </button>
        )}
        <button type="button" className="kv-link" disabled={saving} onClick={onDelete} data-testid="link-delete">
          {d('delete')}
        </button>
      </td>
    </tr>
  );
}
