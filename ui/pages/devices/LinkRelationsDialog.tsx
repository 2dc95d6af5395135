import { shownError } from '../../shell/coreErrors';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { showNotice } from '../../shell/dialog';
import {
  addRelation,
  buildDeviceLink,
  changeLinkRelations,
  confirmRelation,
  deleteRelation,
  deviceAggregateGroups,
  deviceInterfaceOptions,
  emptyDeviceLinkForm,
  emptyMemberRow,
  hasStackPanel,
  isAggregateLinkType,
  isNetworkAsset,
  linkTypeChoiceLabel,
  linkTypeChoices,
  peerDeviceOf,
  relationsOf,
  type DeviceLinkForm,
  type LinkRelation,
  type MemberRow,
} from '../../topology';
import { LinkRelationRow } from './LinkRelationRow';
import { StackPanel } from './StackPanel';
import './links.css';

interface Props {
  device: DeviceRecord;
  devices: DeviceRecord[];
  onClose: () => void;
  onSelectDevice: (device: DeviceRecord) => void;
  /** Applies one change to the relation list as stored when the write runs; answers the saved record. */
  onSave: (change: (list: LinkRelation[]) => LinkRelation[]) => Promise<DeviceRecord | null>;
}

function Select(props: {
  label: string;
  value: string;
  empty: string;
  options: Array<[string, string]>;
  onChange: (value: string) => void;
  testId: string;
  hint?: string;
}) {
  return (
    <label className="kv-field">
      <span>{props.label}</span>
      <select value={props.value} onChange={(e) => props.onChange(e.target.value)} data-testid={props.testId}>
        <option value="">{props.empty}</option>
        {props.options.map(([value, text]) => (
          <option key={value} value={value}>
            {text}
          </option>
        ))}
      </select>
      {props.hint && <small className="kv-hint">{props.hint}</small>}
    </label>
  );
}

const asOptions = (names: string[]): Array<[string, string]> => names.map((name) => [name, name]);

/** The device page's dialog of one device's external links, with the stack panel below them. */
export function LinkRelationsDialog({ device, devices, onClose, onSelectDevice, onSave }: Props) {
  const { t } = useTranslation();
  const d = (key: string, values?: Record<string, unknown>) => t(`links.dialog.${key}`, values ?? {});
  const [list, setList] = useState<LinkRelation[]>(() => relationsOf(device));
  const [current, setCurrent] = useState(device);
  const [saving, setSaving] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState<DeviceLinkForm>(emptyDeviceLinkForm);

  const others = useMemo(() => devices.filter((item) => item.id !== device.id), [devices, device.id]);
  const peerOptions: Array<[string, string]> = others.map((item) => [item.id, `${item.name ?? ''} (${item.ip || '-'})`]);
  const byId = useMemo(() => new Map(devices.map((item) => [item.id, item])), [devices]);
  const local = deviceInterfaceOptions(current);
  const groups = deviceAggregateGroups(current);
  const localMembers = deviceInterfaceOptions(current, 'port').interfaces;
  const networkDevice = isNetworkAsset(current);
  const peer = byId.get(form.peerDeviceId);
  const peerOptionsOf = (peerDevice: DeviceRecord | undefined) =>
    peerDevice ? deviceInterfaceOptions(peerDevice) : { interfaces: [], source: 'none' as const };
  const aggregate = isAggregateLinkType(form.type);

  const save = async (change: (list: LinkRelation[]) => LinkRelation[]): Promise<boolean> => {
    setSaving(true);
    try {
      const saved = await onSave(change);
      if (!saved) {
        showNotice({ title: d('saveFailedTitle'), message: t('devices.notices.updateFailed') });
        return false;
      }
      setCurrent(saved);
      setList(relationsOf(saved));
      return true;
    } catch (error) {
      showNotice({ title: d('saveFailedTitle'), message: shownError(error) });
      return false;
    } finally {
      setSaving(false);
    }
  };

  const submit = async () => {
    const outcome = buildDeviceLink(form, current, devices);
    if ('incomplete' in outcome) {
      const aggregateNotice = outcome.incomplete === 'aggregate';
      showNotice({
        title: d(aggregateNotice ? 'incompleteAggregateTitle' : 'incompleteTitle'),
        message: d(aggregateNotice ? 'incompleteAggregate' : 'incomplete'),
      });
      return;
    }
    if (await save((stored) => addRelation(stored, outcome.relation))) {
      setForm(emptyDeviceLinkForm());
      setFormOpen(false);
    }
  };

  const setMember = (index: number, change: Partial<MemberRow>) =>
    setForm((old) => ({ ...old, members: old.members.map((row, at) => (at === index ? { ...row, ...change } : row)) }));

  const openPeer = (relation: LinkRelation) => {
    const found = peerDeviceOf(relation, devices);
    if (found) onSelectDevice(found);
    else showNotice({ title: d('noticeTitle'), message: d('peerNotFound') });
  };

  const interfaceHint = (source: string) => d(`interfaceSource.${source}`);
  const peerHint = !peer ? d('peerHintNoPeer') : isNetworkAsset(peer) ? interfaceHint(peerOptionsOf(peer).source) : d('peerHintNonNetwork');
  const shown = list.filter((relation) => relation.type !== 'stack');
  const title = d('title', { name: current.name ?? '' });

  return (
    <div className="kv-backdrop">
      <div className="kv-settings-dialog kv-links-dialog" role="dialog" aria-modal="true" aria-label={title} data-testid="link-relations">
        <div className="kv-settings-header">
          <h2>{title}</h2>
          <button type="button" className="kv-button" data-dialog-close onClick={onClose} data-testid="link-relations-close">
            {d('close')}
          </button>
        </div>
        <section>
          <div className="kv-settings-header">
            <h3>{d('externalLinks')}</h3>
            <button type="button" className="kv-button" onClick={() => setFormOpen((open) => !open)} data-testid="link-form-toggle">
              {formOpen ? d('collapse') : d('addLink')}
            </button>
          </div>
          {formOpen && (
            <div className="kv-form-grid kv-link-form" data-testid="link-form">
              <label className="kv-field">
                <span>{d('linkType')}</span>
                <select value={form.type} onChange={(e) => setForm((old) => ({ ...old, type: e.target.value }))} data-testid="link-type">
                  {linkTypeChoices.map((type) => (
                    <option key={type} value={type}>
                      {linkTypeChoiceLabel(type)}
                    </option>
                  ))}
                </select>
              </label>
              {aggregate ? (
                <>
                  <Select
                    label={d('group')}
                    value={form.aggregationGroup}
                    empty={d('groupEmpty')}
                    options={asOptions(groups.groups)}
                    onChange={(value) => setForm((old) => ({ ...old, aggregationGroup: value }))}
                    testId="link-group"
                    hint={d(`groupSource.${groups.source}`)}
                  />
                  <div className="kv-link-members" data-testid="link-members">
                    <h4>{d('members')}</h4>
                    <p className="kv-hint">{d('membersHint')}</p>
                    {form.members.map((row, index) => {
                      const rowPeer = byId.get(row.peerDeviceId);
                      const rowPorts = rowPeer ? deviceInterfaceOptions(rowPeer, 'port').interfaces : [];
                      return (
                        <div className="kv-command-row" key={index} data-testid="link-member-row">
                          <Select
                            label={d('localMember', { n: index + 1 })}
                            value={row.localInterface}
                            empty={d('localMemberSelect')}
                            options={asOptions(localMembers)}
                            onChange={(value) => setMember(index, { localInterface: value })}
                            testId="member-local"
                          />
                          <Select
                            label={d('peerDevice')}
                            value={row.peerDeviceId}
                            empty={d('peerSelect')}
                            options={peerOptions}
                            onChange={(value) => setMember(index, { peerDeviceId: value, peerInterface: '' })}
                            testId="member-peer"
                          />
                          <Select
                            label={d('peerMember')}
                            value={row.peerInterface}
                            empty={rowPeer && !isNetworkAsset(rowPeer) ? d('peerInterfaceOptional') : d('peerMemberSelect')}
                            options={asOptions(rowPorts)}
                            onChange={(value) => setMember(index, { peerInterface: value })}
                            testId="member-peer-port"
                          />
                          <button
                            type="button"
                            className="kv-link"
                            disabled={form.members.length <= 2}
                            onClick={() => setForm((old) => ({ ...old, members: old.members.filter((_, at) => at !== index) }))}
                          >
                            {d('delete')}
                          </button>
                        </div>
                      );
                    })}
                    <button
                      type="button"
                      className="kv-button"
                      onClick={() => setForm((old) => ({ ...old, members: [...old.members, emptyMemberRow()] }))}
                      data-testid="member-add"
                    >
                      {d('addMember')}
                    </button>
                  </div>
                </>
              ) : (
                <>
                  <Select
                    label={d('localInterface')}
                    value={form.localInterface}
                    empty={networkDevice ? d('localSelect') : d('localOptional')}
                    options={asOptions(local.interfaces)}
                    onChange={(value) => setForm((old) => ({ ...old, localInterface: value }))}
                    testId="link-local"
                    hint={networkDevice ? interfaceHint(local.source) : d('localHintNonNetwork')}
                  />
                  <Select
                    label={d('peerDevice')}
                    value={form.peerDeviceId}
                    empty={d('peerSelect')}
                    options={peerOptions}
                    onChange={(value) => setForm((old) => ({ ...old, peerDeviceId: value, peerInterface: '' }))}
                    testId="link-peer"
                  />
                  <Select
                    label={d('peerInterface')}
                    value={form.peerInterface}
                    empty={peer && !isNetworkAsset(peer) ? d('peerInterfaceOptional') : d('peerInterfaceSelect')}
                    options={asOptions(peerOptionsOf(peer).interfaces)}
                    onChange={(value) => setForm((old) => ({ ...old, peerInterface: value }))}
                    testId="link-peer-interface"
                    hint={peerHint}
                  />
                </>
              )}
              <div className="kv-dialog-buttons">
                <button type="button" className="kv-button kv-primary" disabled={saving} onClick={() => void submit()} data-testid="link-save">
                  {d('save')}
                </button>
              </div>
            </div>
          )}
          <table className="kv-table" data-testid="link-table">
            <thead>
              <tr>
                {['type', 'local', 'peer', 'source', 'baseline', 'actions'].map((column) => (
                  <th key={column}>{d(`columns.${column}`)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {shown.length === 0 ? (
                <tr>
                  <td colSpan={6} className="kv-hint" data-testid="link-empty">
                    {d('empty')}
                  </td>
                </tr>
              ) : (
                shown.map((relation) => (
                  <LinkRelationRow
                    key={relation.id}
                    relation={relation}
                    byId={byId}
                    saving={saving}
                    onSelectDevice={onSelectDevice}
                    onOpenPeer={() => openPeer(relation)}
                    onConfirm={() => void save((stored) => confirmRelation(stored, relation.id))}
                    onDelete={() => void save((stored) => deleteRelation(stored, relation.id))}
                  />
                ))
              )}
            </tbody>
          </table>
        </section>
        {hasStackPanel(current) && <StackPanel device={current} />}
      </div>
    </div>
  );
}

/** The device details' section "Links": the entry that opens the link relations dialog. */
export function LinksSection(props: { device: DeviceRecord; devices: DeviceRecord[]; onSelectDevice: (device: DeviceRecord) => void; onSaved: () => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <section className="kv-connection" data-testid="links-section">
      <h3>{t('links.section')}</h3>
      <button type="button" className="kv-button" title={t('links.entryHint')} onClick={() => setOpen(true)} data-testid="link-relations-open">
        {t('links.entry')}
      </button>
      <p className="kv-hint">{t('links.entryHint')}</p>
      {open && (
        <LinkRelationsDialog
          key={props.device.id}
          device={props.device}
          devices={props.devices}
          onClose={() => setOpen(false)}
          onSelectDevice={(device) => {
            setOpen(false);
            props.onSelectDevice(device);
          }}
          onSave={async (change) => {
            const saved = await changeLinkRelations(props.device.id, change);
            if (saved) props.onSaved();
            return saved;
          }}
        />
      )}
    </section>
  );
}
