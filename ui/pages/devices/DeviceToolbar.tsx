import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStatuses, type allFilters } from '../../operations/devicePage';
import { useDeviceLabels } from './deviceLabels';

type FilterKey = keyof typeof allFilters;

interface Props {
  search: string;
  filters: typeof allFilters;
  options: { vendors: string[]; groups: string[]; types: string[] };
  view: 'list' | 'grid';
  tickedCount: number;
  backupCount: number;
  channelCount: number;
  onSearch: (text: string) => void;
  onFilter: (key: FilterKey, value: string) => void;
  onView: (view: 'list' | 'grid') => void;
  onOneClick: (kind: 'backup' | 'collect' | 'inspect') => void;
  onAdd: () => void;
  children: ReactNode;
}

/** Search, the four filters, the one-click tasks, the view switch, "Add Device" and the "More" menu. */
export function DeviceToolbar(props: Props) {
  const { t } = useTranslation();
  const { vendorLabel, typeLabel } = useDeviceLabels();
  const p = (key: string, values?: Record<string, unknown>) => t(`devicePage.${key}`, values ?? {});
  const select = (key: FilterKey, allLabel: string, choices: Array<[string, string]>) => (
    <select value={props.filters[key]} onChange={(e) => props.onFilter(key, e.target.value)} data-testid={`filter-${key}`}>
      <option value="all">{allLabel}</option>
      {choices.map(([value, label]) => (
        <option key={value} value={value}>
          {label}
        </option>
      ))}
    </select>
  );
  const ticked = props.tickedCount > 0;
  return (
    <div className="kv-devices-toolbar">
      <input
        type="search"
        value={props.search}
        placeholder={p('searchPlaceholder')}
        onChange={(e) => props.onSearch(e.target.value)}
        data-testid="device-search"
      />
      {select(
        'status',
        p('allStatuses'),
        deviceStatuses.map((s) => [s, t(`devices.status.${s}`)]),
      )}
      {select(
        'vendor',
        p('allVendors'),
        props.options.vendors.map((v) => [v, vendorLabel(v)]),
      )}
      {select(
        'group',
        p('allGroups'),
        props.options.groups.map((g) => [g, g]),
      )}
      {select(
        'type',
        p('allTypes'),
        props.options.types.map((x) => [x, typeLabel(x)]),
      )}
      <span className="kv-toolbar-spacer" />
      <button
        type="button"
        className="kv-button"
        disabled={props.backupCount === 0}
        title={ticked ? p('backupTip') : p('backupSelectFirst')}
        onClick={() => props.onOneClick('backup')}
        data-testid="one-click-backup"
      >
        {p('backup')}
      </button>
      <button
        type="button"
        className="kv-button"
        disabled={props.channelCount === 0}
        title={ticked ? p('collectTip') : p('collectSelectFirst')}
        onClick={() => props.onOneClick('collect')}
        data-testid="one-click-collect"
      >
        {p('collect')}
      </button>
      <button
        type="button"
        className="kv-button"
        disabled={props.channelCount === 0}
        title={ticked ? p('inspectTip') : p('inspectSelectFirst')}
        onClick={() => props.onOneClick('inspect')}
        data-testid="one-click-inspect"
      >
        {p('inspect')}
      </button>
      <div className="kv-view-switch" role="group">
        {(['list', 'grid'] as const).map((view) => (
          <button
            key={view}
            type="button"
            className={`kv-button${props.view === view ? ' kv-primary' : ''}`}
            aria-pressed={props.view === view}
            onClick={() => props.onView(view)}
            data-testid={`view-${view}`}
          >
            {p(view === 'list' ? 'listView' : 'gridView')}
          </button>
        ))}
      </div>
      <button type="button" className="kv-button kv-primary" onClick={props.onAdd} data-testid="add-device">
        {t('devices.add')}
      </button>
      {props.children}
    </div>
  );
}
