import { X } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceTypeLabel, deviceTypeOf, modelLabel, vendorLabel, type DeviceRecord } from '../../devices';
import { formatBitRate, linkTypeChoiceLabel, linkTypeChoices, relationsOf, type LinkMonitor, type LinkRelation, type TopologyEdge } from '../../topology';
import { coreLineText } from '../../shell/coreErrors';
import { formatDateTime } from '../../shell/dates';

const sourceKeys = new Set(['netbox', 'manual', 'command']);
const statusKeys = new Set(['online', 'offline', 'warning', 'error', 'up', 'down']);
const choiceTypes = new Set<string>(linkTypeChoices);

function useLabels() {
  const { t } = useTranslation();
  return {
    t,
    source: (value: unknown) => t(`topology.sources.${typeof value === 'string' && sourceKeys.has(value) ? value : 'unknown'}`),
    status: (value: unknown) => t(`topology.linkStatus.${typeof value === 'string' && statusKeys.has(value) ? value : 'unknown'}`),
    type: (value: unknown) => (choiceTypes.has(String(value)) ? linkTypeChoiceLabel(String(value)) : String(value ?? '').toUpperCase()),
  };
}

const dash = (value: unknown) => (typeof value === 'string' && value.trim() !== '' ? value : '-');

function localTime(iso: string | undefined): string {
  const time = iso ? Date.parse(iso) : NaN;
  return Number.isFinite(time) ? formatDateTime(time) : '-';
}

function Panel(props: { title: string; closeLabel: string; onClose: () => void; children: ReactNode; testId: string }) {
  return (
    <aside className="kv-topo-panel" aria-label={props.title} data-testid={props.testId}>
      <header>
        <h2>{props.title}</h2>
        <button type="button" className="kv-link" aria-label={props.closeLabel} title={props.closeLabel} onClick={props.onClose}>
          <X size={16} />
        </button>
      </header>
      {props.children}
    </aside>
  );
}

function Row(props: { label: string; children: ReactNode }) {
  return (
    <>
      <dt>{props.label}</dt>
      <dd>{props.children}</dd>
    </>
  );
}

interface EdgeProps {
  edge: TopologyEdge;
  devices: Map<string, DeviceRecord>;
  monitor?: LinkMonitor;
  canWrite: boolean;
  onSelectDevice: (id: string) => void;
  onConfirm: () => void;
  onDelete: () => void;
  onClose: () => void;
}

export function EdgePanel({ edge, devices, monitor, canWrite, onSelectDevice, onConfirm, onDelete, onClose }: EdgeProps) {
  const { t, source, status, type } = useLabels();
  const end = (id: string) => {
    const device = devices.get(id);
    return (
      <>
        <button type="button" className="kv-link" onClick={() => onSelectDevice(id)}>
          {device?.name || id}
        </button>
        <div className="kv-topo-muted">{dash(device?.ip)}</div>
      </>
    );
  };
  return (
    <Panel title={t('topology.edgePanel.title')} closeLabel={t('topology.edgePanel.close')} onClose={onClose} testId="topology-edge-panel">
      <dl>
        <Row label={t('topology.edgePanel.localDevice')}>{end(edge.source)}</Row>
        <Row label={t('topology.edgePanel.localInterface')}>{dash(edge.localInterface)}</Row>
        <Row label={t('topology.edgePanel.peerDevice')}>{end(edge.target)}</Row>
        <Row label={t('topology.edgePanel.peerInterface')}>{dash(edge.peerInterface)}</Row>
        <Row label={t('topology.edgePanel.type')}>{type(edge.type)}</Row>
        <Row label={t('topology.edgePanel.source')}>{source(edge.relationSource)}</Row>
        <Row label={t('topology.edgePanel.status')}>{status(monitor?.status ?? edge.status)}</Row>
        <Row label={t('topology.edgePanel.baseline')}>{edge.confirmed ? t('topology.edgePanel.confirmed') : t('topology.edgePanel.pending')}</Row>
        {monitor && (
          <>
            <Row label={t('topology.edgePanel.monitor')}>{status(monitor.status)}</Row>
            <Row label={t('topology.edgePanel.inRate')}>{formatBitRate(monitor.inBps)}</Row>
            <Row label={t('topology.edgePanel.outRate')}>{formatBitRate(monitor.outBps)}</Row>
            <Row label={t('topology.edgePanel.monitorTime')}>{localTime(monitor.lastUpdatedAt)}</Row>
            {monitor.error && <Row label={t('topology.edgePanel.monitorError')}>{monitor.error}</Row>}
            {monitor.notes && (
              <Row label={t('topology.edgePanel.monitorNotes')}>
                <span data-testid="topo-monitor-notes">{monitor.notes.map((note) => coreLineText(note)).join(t('topology.edgePanel.noteJoiner'))}</span>
              </Row>
            )}
          </>
        )}
      </dl>
      <div className="kv-topo-panel-buttons">
        {!edge.confirmed && (
          <button type="button" className="kv-button kv-primary" disabled={!canWrite} onClick={onConfirm}>
            {t('topology.edgePanel.confirm')}
          </button>
        )}
        <button type="button" className="kv-button kv-danger" disabled={!canWrite} onClick={onDelete}>
          {edge.readonly ? t('topology.edgePanel.readonlyDelete') : t('topology.edgePanel.delete')}
        </button>
      </div>
    </Panel>
  );
}

interface DeviceProps {
  device: DeviceRecord;
  devices: Map<string, DeviceRecord>;
  canWrite: boolean;
  onGoPeer: (value: string) => void;
  onConfirm: (relation: LinkRelation) => void;
  onCreateLink: () => void;
  onManage: () => void;
  onClose: () => void;
}

export function DevicePanel({ device, devices, canWrite, onGoPeer, onConfirm, onCreateLink, onManage, onClose }: DeviceProps) {
  const { t, source, status, type } = useLabels();
  const metadata = device.metadata ?? {};
  const relations = relationsOf(device);
  const peerName = (id: string | undefined, name: string | undefined) => (id ? devices.get(id)?.name : undefined) || name || id || '-';
  const line = (local: string | undefined, peerId: string | undefined, name: string | undefined, port: string | undefined) =>
    `${dash(local)} → ${peerName(peerId, name)} / ${dash(port)}`;
  const site = [device.site, metadata.deviceGroup].find((value) => typeof value === 'string' && value.trim() !== '');
  return (
    <Panel title={t('topology.devicePanel.title')} closeLabel={t('topology.devicePanel.close')} onClose={onClose} testId="topology-device-panel">
      <dl>
        <Row label={t('topology.devicePanel.name')}>{dash(device.name)}</Row>
        <Row label={t('topology.devicePanel.ip')}>{dash(device.ip)}</Row>
        <Row label={t('topology.devicePanel.status')}>{status(device.status)}</Row>
        <Row label={t('topology.devicePanel.vendor')}>{vendorLabel(device.vendor)}</Row>
        <Row label={t('topology.devicePanel.model')}>{dash(modelLabel(device.model))}</Row>
        <Row label={t('topology.devicePanel.type')}>{dash(deviceTypeLabel(deviceTypeOf(device)))}</Row>
        <Row label={t('topology.devicePanel.group')}>{dash(site)}</Row>
      </dl>
      <h3>
        {t('topology.devicePanel.relations')} <span className="kv-topo-count">{relations.length}</span>
      </h3>
      {relations.length === 0 && <p className="kv-topo-muted">{t('topology.devicePanel.none')}</p>}
      <ul className="kv-topo-relations">
        {relations.map((relation, index) => (
          <li key={`${relation.id}-${index}`} data-relation-id={relation.id}>
            <div>
              <strong>{type(relation.type)}</strong> <span className="kv-topo-muted">{source(relation.source)}</span>
            </div>
            {Array.isArray(relation.members) && relation.members.length > 0 ? (
              relation.members.map((member) => (
                <button key={member.id} type="button" className="kv-link" onClick={() => onGoPeer(member.peerDeviceId || member.peerDeviceName || '')}>
                  {line(member.localInterface, member.peerDeviceId, member.peerDeviceName, member.peerInterface)}
                </button>
              ))
            ) : (
              <>
                <div>{line(relation.localInterface, relation.peerDeviceId, relation.peerDeviceName, relation.peerInterface)}</div>
                <button type="button" className="kv-link" onClick={() => onGoPeer(relation.peerDeviceId || relation.peerDeviceName || '')}>
                  {t('topology.devicePanel.goPeer')}
                </button>
              </>
            )}
            {relation.confirmed !== true && (
              <button type="button" className="kv-button" disabled={!canWrite} onClick={() => onConfirm(relation)}>
                {t('topology.devicePanel.confirm')}
              </button>
            )}
          </li>
        ))}
      </ul>
      <div className="kv-topo-panel-buttons">
        <button type="button" className="kv-button kv-primary" disabled={!canWrite} onClick={onCreateLink}>
          {t('topology.devicePanel.createLink')}
        </button>
        <button type="button" className="kv-button" onClick={onManage}>
          {t('topology.devicePanel.manage')}
        </button>
      </div>
    </Panel>
  );
}
