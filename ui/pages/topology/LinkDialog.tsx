import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import {
  deviceInterfaceOptions,
  emptyLinkMember,
  isAggregateLinkType,
  linkTypeChoiceLabel,
  linkTypeChoices,
  type InterfaceSource,
  type ManualLinkForm,
  withLinkType,
  withLocalDevice,
  withMember,
  withoutMember,
  withPeerDevice,
} from '../../topology';
import { SpinnerRing } from '../../shell/LoadingCard';

interface Props {
  devices: DeviceRecord[];
  initial: ManualLinkForm;
  saving: boolean;
  onCancel: () => void;
  onSave: (form: ManualLinkForm) => void;
}

const deviceLabel = (device: DeviceRecord) => `${device.name || device.id} (${device.ip || '-'})`;

/** Interface names a device offers: all of them, aggregates only, or ports only. */
function suggestions(device: DeviceRecord | undefined, pick: 'all' | 'aggregate' | 'port'): { names: string[]; source: InterfaceSource } {
  if (!device) return { names: [], source: 'none' };
  const { interfaces, source } = deviceInterfaceOptions(device, pick);
  return { names: interfaces, source };
}

export function LinkDialog({ devices, initial, saving, onCancel, onSave }: Props) {
  const { t } = useTranslation();
  const [form, setForm] = useState<ManualLinkForm>(initial);
  const byId = useMemo(() => new Map(devices.map((device) => [device.id, device])), [devices]);
  const local = byId.get(form.sourceDeviceId);
  const aggregate = isAggregateLinkType(form.type);
  const peers = devices.filter((device) => device.id !== form.sourceDeviceId);

  function deviceSelect(props: { label: string; value: string; list: DeviceRecord[]; onChange: (id: string) => void; testId: string }) {
    return (
      <label className="kv-topo-field">
        <span>{props.label}</span>
        <select
          aria-label={props.label}
          data-testid={props.testId}
          value={props.value}
          disabled={saving}
          onChange={(event) => props.onChange(event.target.value)}
        >
          <option value="">{t('topology.links.select')}</option>
          {props.list.map((device) => (
            <option key={device.id} value={device.id}>
              {deviceLabel(device)}
            </option>
          ))}
        </select>
      </label>
    );
  }

  function interfaceField(props: {
    label: string;
    value: string;
    device: DeviceRecord | undefined;
    pick: 'all' | 'aggregate' | 'port';
    onChange: (value: string) => void;
    testId: string;
  }) {
    const offered = suggestions(props.device, props.pick);
    const listId = `${props.testId}-options`;
    return (
      <label className="kv-topo-field">
        <span>{props.label}</span>
        <input
          aria-label={props.label}
          data-testid={props.testId}
          list={listId}
          value={props.value}
          disabled={saving}
          placeholder={t('topology.links.placeholder')}
          onChange={(event) => props.onChange(event.target.value)}
        />
        <datalist id={listId}>
          {offered.names.map((name) => (
            <option key={name} value={name} />
          ))}
        </datalist>
        <small className="kv-topo-muted">{t(`topology.links.interfaceSource.${offered.source}`)}</small>
      </label>
    );
  }

  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-topo-link-dialog" role="dialog" aria-label={t('topology.links.dialogTitle')}>
        <h2>{t('topology.links.dialogTitle')}</h2>
        <div className="kv-topo-form-grid">
          {deviceSelect({
            label: t('topology.links.localDevice'),
            value: form.sourceDeviceId,
            list: devices,
            testId: 'link-local-device',
            onChange: (id) => setForm((current) => withLocalDevice(current, id)),
          })}
          <label className="kv-topo-field">
            <span>{t('topology.links.linkType')}</span>
            <select
              aria-label={t('topology.links.linkType')}
              data-testid="link-type"
              value={form.type}
              disabled={saving}
              onChange={(event) => setForm((current) => withLinkType(current, event.target.value))}
            >
              {linkTypeChoices.map((type) => (
                <option key={type} value={type}>
                  {linkTypeChoiceLabel(type)}
                </option>
              ))}
            </select>
          </label>
        </div>
        {aggregate ? (
          <>
            {interfaceField({
              label: t('topology.links.localGroup'),
              value: form.aggregationGroup,
              device: local,
              pick: 'aggregate',
              testId: 'link-group',
              onChange: (value) => setForm((current) => ({ ...current, aggregationGroup: value })),
            })}
            <h3>{t('topology.links.members')}</h3>
            <p className="kv-topo-muted">{t('topology.links.membersHint')}</p>
            {form.members.map((member, index) => (
              <div key={member.id} className="kv-topo-member-row" data-testid={`link-member-${index}`}>
                {interfaceField({
                  label: t('topology.links.localMember', { n: index + 1 }),
                  value: member.localInterface,
                  device: local,
                  pick: 'port',
                  testId: `link-member-${index}-local`,
                  onChange: (value) => setForm((current) => withMember(current, index, { localInterface: value })),
                })}
                {deviceSelect({
                  label: t('topology.links.peerDevice'),
                  value: member.peerDeviceId ?? '',
                  list: peers,
                  testId: `link-member-${index}-peer`,
                  onChange: (id) => setForm((current) => withMember(current, index, { peerDeviceId: id, peerDeviceName: byId.get(id)?.name ?? '' })),
                })}
                {interfaceField({
                  label: t('topology.links.peerMember'),
                  value: member.peerInterface,
                  device: byId.get(member.peerDeviceId ?? ''),
                  pick: 'all',
                  testId: `link-member-${index}-port`,
                  onChange: (value) => setForm((current) => withMember(current, index, { peerInterface: value })),
                })}
                <button
                  type="button"
                  className="kv-button"
                  disabled={saving || form.members.length <= 2}
                  onClick={() => setForm((current) => withoutMember(current, index))}
                >
                  {t('topology.links.delete')}
                </button>
              </div>
            ))}
            <button
              type="button"
              className="kv-button"
              disabled={saving}
              onClick={() => setForm((current) => ({ ...current, members: [...current.members, emptyLinkMember()] }))}
            >
              {t('topology.links.addMember')}
            </button>
          </>
        ) : (
          <div className="kv-topo-form-grid">
            {deviceSelect({
              label: t('topology.links.peerDevice'),
              value: form.targetDeviceId,
              list: peers,
              testId: 'link-peer-device',
              onChange: (id) => setForm((current) => withPeerDevice(current, id)),
            })}
            <span />
            {interfaceField({
              label: t('topology.links.localInterface'),
              value: form.sourceInterface,
              device: local,
              pick: 'all',
              testId: 'link-local-interface',
              onChange: (value) => setForm((current) => ({ ...current, sourceInterface: value })),
            })}
            {interfaceField({
              label: t('topology.links.peerInterface'),
              value: form.targetInterface,
              device: byId.get(form.targetDeviceId),
              pick: 'all',
              testId: 'link-peer-interface',
              onChange: (value) => setForm((current) => ({ ...current, targetInterface: value })),
            })}
          </div>
        )}
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" data-dialog-close disabled={saving} onClick={onCancel}>
            {t('topology.links.cancel')}
          </button>
          <button type="button" className="kv-button kv-primary" disabled={saving} onClick={() => onSave(form)}>
            {saving && <SpinnerRing small />} {t('topology.links.save')}
          </button>
        </div>
      </div>
    </div>
  );
}
