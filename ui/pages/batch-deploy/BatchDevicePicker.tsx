import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceTypeLabel, deviceTypeOf, modelLabel, vendorLabel, type DeviceRecord } from '../../devices';

const distinct = (values: Array<string | undefined>) => [...new Set(values.filter((v): v is string => !!v))].sort();

const optionsOf = (values: string[], label: (value: string) => string = (value) => value) =>
  values.map((v) => (
    <option key={v} value={v}>
      {label(v)}
    </option>
  ));

interface BatchDevicePickerProps {
  usable: DeviceRecord[];
  selected: string[];
  missing: string[];
  /** The selection is fixed: a repair draft's devices or a running job. */
  disabled: boolean;
  onChange: (ids: string[]) => void;
}

/** The devices a job may run on, searched and filtered, each ticked in or out. */
export function BatchDevicePicker({ usable, selected, missing, disabled, onChange: changeSelection }: BatchDevicePickerProps) {
  const { t } = useTranslation();
  const [search, setSearch] = useState('');
  const [vendor, setVendor] = useState('all');
  const [group, setGroup] = useState('all');
  const [type, setType] = useState('all');

  const filtered = useMemo(() => {
    const needle = search.trim().toLowerCase();
    return usable.filter(
      (d) =>
        (!needle || [d.name, d.ip, modelLabel(d.model)].some((v) => (v ?? '').toLowerCase().includes(needle))) &&
        (vendor === 'all' || d.vendor === vendor) &&
        (group === 'all' || d.metadata?.deviceGroup === group) &&
        (type === 'all' || deviceTypeOf(d) === type),
    );
  }, [usable, search, vendor, group, type]);
  const allFilteredSelected = filtered.length > 0 && filtered.every((d) => selected.includes(d.id));

  const toggle = (id: string) => changeSelection(selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id]);
  const toggleAll = () =>
    changeSelection(
      allFilteredSelected
        ? selected.filter((id) => !filtered.some((d) => d.id === id))
        : [...selected, ...filtered.map((d) => d.id).filter((id) => !selected.includes(id))],
    );

  return (
    <aside className="kv-batch-devices">
      <div className="kv-batch-count" data-testid="batch-selected-count">
        {t('batchDeploy.selected')} {selected.length} / {usable.length} {t('batchDeploy.devicesUnit')}
      </div>
      <input value={search} placeholder={t('batchDeploy.searchPlaceholder')} onChange={(e) => setSearch(e.target.value)} data-testid="batch-search" />
      <div className="kv-batch-filter-row">
        <select value={vendor} onChange={(e) => setVendor(e.target.value)} data-testid="batch-vendor">
          <option value="all">{t('batchDeploy.allVendors')}</option>
          {optionsOf(distinct(usable.map((d) => d.vendor)), vendorLabel)}
        </select>
        <select value={group} onChange={(e) => setGroup(e.target.value)} data-testid="batch-group">
          <option value="all">{t('batchDeploy.allGroups')}</option>
          {optionsOf(distinct(usable.map((d) => d.metadata?.deviceGroup)))}
        </select>
        <select value={type} onChange={(e) => setType(e.target.value)} data-testid="batch-type">
          <option value="all">{t('batchDeploy.allTypes')}</option>
          {optionsOf(distinct(usable.map((d) => deviceTypeOf(d))), deviceTypeLabel)}
        </select>
      </div>
      <div className="kv-hint">
        <span data-testid="batch-filtered-count">{t('batchDeploy.filteredCount', { count: filtered.length, selected: selected.length })}</span>{' '}
        <button type="button" className="kv-link" disabled={disabled} onClick={toggleAll} data-testid="batch-select-all">
          {allFilteredSelected ? t('batchDeploy.deselectAll') : t('batchDeploy.selectAll')}
        </button>
      </div>
      <ul className="kv-batch-device-list">
        {filtered.map((d) => (
          <li key={d.id}>
            <label>
              <input
                type="checkbox"
                checked={selected.includes(d.id)}
                disabled={disabled}
                onChange={() => toggle(d.id)}
                data-testid="batch-device"
                data-device-id={d.id}
              />
              <span>
                <strong>{d.name}</strong>
                <span className="kv-hint">
                  {d.ip} · {d.sshConfig ? 'SSH' : 'Telnet'}
                </span>
              </span>
            </label>
          </li>
        ))}
      </ul>
      {missing.length > 0 && (
        <p className="kv-warning" data-testid="batch-missing">
          {t('batchDeploy.missingTargets')}
        </p>
      )}
    </aside>
  );
}
