import { type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import * as devices from '../../devices';
import type { DeviceRecord } from '../../devices';
import { webAddress } from '../../operations/devicePage';
import { CollectionPanel } from './CollectionPanel';
import { ConnectionSections, type ConnectionKind } from './ConnectionDialogs';
import { DetailAlerts } from './DetailAlerts';
import { DetailOperations } from './DetailOperations';
import { LinksSection } from './LinkRelationsDialog';
import { StatusLabel, statusClass, useDeviceLabels } from './deviceLabels';

interface Props {
  device: DeviceRecord;
  collecting: boolean;
  alertsRef: RefObject<HTMLElement | null>;
  onClose: () => void;
  onCollecting: (running: boolean) => void;
  onChanged: () => Promise<void>;
  onCommandTemplates: () => void;
  onConfiguration: () => void;
  onInspection: () => void;
  /** All devices, for the link relations' peer choice. */
  devices: DeviceRecord[];
  onLinkDevice: (device: DeviceRecord) => void;
  onConnection: (kind: ConnectionKind) => void;
}

/** The fields of the selected device. */
function DetailFields({ device }: { device: DeviceRecord }) {
  const { t } = useTranslation();
  const { vendorLabel, displayType, typeLabel, modelLabel } = useDeviceLabels();
  const web = webAddress(device);
  const netboxStatus = device.metadata?.netboxStatus;
  const row = (label: string, value: string | number, testId?: string) => (
    <div className="kv-detail-field">
      <dt>{label}</dt>
      <dd data-testid={testId}>{value}</dd>
    </div>
  );
  return (
    <dl data-testid="detail-fields">
      {row(t('devices.fields.vendor'), vendorLabel(device.vendor))}
      {row(t('devices.fields.model'), modelLabel(device.model) || '—')}
      {device.metadata?.deviceGroup && row(t('devices.fields.group'), device.metadata.deviceGroup)}
      {row(t('devices.fields.deviceType'), typeLabel(displayType(device)) || '—')}
      {typeof device.healthScore === 'number' && row(t('devicePage.healthScore'), `${device.healthScore} / 100`)}
      {row(t('devices.fields.assetKind'), t(`devices.assetKinds.${devices.assetKindOf(device)}`, { defaultValue: t('devices.assetKinds.network') }))}
      {row(t('devices.fields.serial'), device.serialNumber || '—', 'details-serial')}
      {typeof netboxStatus === 'string' && netboxStatus && row(t('devicePage.netboxStatus'), netboxStatus)}
      {device.rackPosition && row(t('devices.fields.rack'), device.rackPosition)}
      {web && row(t('devices.fields.web'), web)}
    </dl>
  );
}

/** "Device Details": every section of the selected device, top to bottom. */
export function DeviceDetails(props: Props) {
  const { t } = useTranslation();
  const { device } = props;
  return (
    <aside className="kv-device-details" aria-label={t('devices.details')} data-testid="device-details">
      <header className="kv-detail-header">
        <h2>{t('devices.details')}</h2>
        <button type="button" className="kv-link" onClick={props.onClose} data-testid="details-close">
          {t('devicePage.closeDetails')}
        </button>
      </header>
      <div className="kv-detail-title">
        <strong data-testid="details-name">{device.name}</strong>
        <span className="kv-hint">{device.ip || '—'}</span>
        <span className={`kv-status ${statusClass(device.status)}`}>
          <StatusLabel status={device.status} />
        </span>
      </div>
      <CollectionPanel
        device={device}
        collecting={props.collecting}
        onCollecting={props.onCollecting}
        onDeviceChanged={() => void props.onChanged()}
        onCommandTemplates={props.onCommandTemplates}
      />
      <DetailFields device={device} />
      <DetailOperations device={device} onConfiguration={props.onConfiguration} onInspection={props.onInspection} />
      <LinksSection device={device} devices={props.devices} onSelectDevice={props.onLinkDevice} onSaved={() => void props.onChanged()} />
      <DetailAlerts ref={props.alertsRef} device={device} onChanged={props.onChanged} />
      <ConnectionSections device={device} onOpen={props.onConnection} />
    </aside>
  );
}
