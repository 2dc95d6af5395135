import { AlertTriangle, CheckCircle2, CircleDashed, XCircle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { type DeviceRecord, modelLabel } from '../../devices';
import { healthTone, pageSizes, unresolvedAlerts, type SortDirection, type SortKey } from '../../operations/devicePage';
import { StatusLabel, statusClass, useDeviceLabels } from './deviceLabels';

interface Props {
  view: 'list' | 'grid';
  total: number;
  items: DeviceRecord[];
  loading: boolean;
  selectedId: string | null;
  ticked: Set<string>;
  sort: { key: SortKey; direction: SortDirection };
  onSort: (key: SortKey) => void;
  onSelect: (device: DeviceRecord) => void;
  onToggle: (id: string) => void;
  onTogglePage: () => void;
  onEdit: (device: DeviceRecord) => void;
  onDelete: (device: DeviceRecord) => void;
  onHealth: (device: DeviceRecord) => void;
}

const sortable: Array<[SortKey, string]> = [
  ['name', 'devices.columns.name'],
  ['ip', 'devices.columns.ip'],
  ['vendor', 'devices.columns.vendor'],
];

function HealthScore({ device, onHealth }: { device: DeviceRecord; onHealth: (device: DeviceRecord) => void }) {
  const tone = healthTone(device.healthScore);
  return (
    <button type="button" className={`kv-health kv-health-${tone ?? 'none'}`} onClick={() => onHealth(device)} data-testid="health-score">
      {tone ? device.healthScore : '—'}
    </button>
  );
}

const statusIcons = { online: CheckCircle2, warning: AlertTriangle, error: XCircle } as const;

/** The device list (or grid) of the current page. */
export function DeviceList(props: Props) {
  const { t, i18n } = useTranslation();
  const { vendorLabel, displayType, typeLabel } = useDeviceLabels();
  const { items, ticked, sort } = props;
  const pageTicked = items.length > 0 && items.every((device) => ticked.has(device.id));

  if (props.total === 0 && !props.loading) {
    return (
      <div className="kv-empty-state" data-testid="devices-empty">
        <h2>{t('devices.empty')}</h2>
        <p>{t('devices.emptyHint')}</p>
      </div>
    );
  }
  const header = (key: SortKey, label: string) => (
    <th key={key} aria-sort={sort.key === key ? (sort.direction === 'asc' ? 'ascending' : 'descending') : undefined}>
      <button type="button" className="kv-sort" onClick={() => props.onSort(key)} data-testid={`sort-${key}`}>
        {t(label)}
        {sort.key === key ? (sort.direction === 'asc' ? ' ↑' : ' ↓') : ''}
      </button>
    </th>
  );
  const tick = (device: DeviceRecord) => (
    <input
      type="checkbox"
      aria-label={t('devices.selectRow', { name: device.name ?? device.ip ?? '' })}
      checked={ticked.has(device.id)}
      onChange={() => props.onToggle(device.id)}
      onClick={(event) => event.stopPropagation()}
      data-testid="tick-row"
    />
  );

  if (props.view === 'grid') {
    return (
      <div className="kv-device-grid" data-testid="devices-grid">
        {items.length === 0 && (
          <p className="kv-hint" data-testid="devices-no-match">
            {t('devicePage.noMatch')}
          </p>
        )}
        {items.map((device) => {
          const Icon = statusIcons[device.status as keyof typeof statusIcons] ?? CircleDashed;
          const alerts = unresolvedAlerts(device);
          return (
            <article
              key={device.id}
              className={`kv-device-card${device.id === props.selectedId ? ' kv-selected' : ''}`}
              onClick={() => props.onSelect(device)}
              data-testid="device-card"
              data-device-id={device.id}
            >
              <header>
                {tick(device)}
                <strong>{device.name}</strong>
                <Icon size={16} className={statusClass(device.status)} />
                <span onClick={(event) => event.stopPropagation()}>
                  <HealthScore device={device} onHealth={props.onHealth} />
                </span>
              </header>
              <div>{t('devicePage.card.ip', { ip: device.ip ?? '-' })}</div>
              <div>
                {t('devicePage.card.vendor')} {vendorLabel(device.vendor)}
              </div>
              <div>
                {t('devicePage.card.model')} {modelLabel(device.model) || '—'}
              </div>
              <div>
                {t('devicePage.card.serial')} {device.serialNumber || '—'}
              </div>
              <div>
                {t('devicePage.card.rack')} {device.rackPosition || '—'}
              </div>
              <div>
                {t('devicePage.card.lastSeen')} {device.lastSeen ? new Date(device.lastSeen).toLocaleString(i18n.language) : '—'}
              </div>
              {alerts > 0 && <div className="kv-warning">{t('devicePage.alertsCount', { n: alerts, count: alerts })}</div>}
            </article>
          );
        })}
      </div>
    );
  }

  return (
    <table className="kv-table kv-device-table" data-testid="devices-table">
      <thead>
        <tr>
          <th>
            <input type="checkbox" aria-label={t('devices.selectAll')} checked={pageTicked} onChange={props.onTogglePage} data-testid="tick-all" />
          </th>
          {sortable.map(([key, label]) => header(key, label))}
          <th className="kv-col-repeated">{t('devicePage.columns.type')}</th>
          <th>{t('devices.columns.model')}</th>
          <th className="kv-col-repeated">{t('devicePage.columns.serial')}</th>
          {header('status', 'devices.columns.status')}
          {header('healthScore', 'devicePage.columns.health')}
          <th>{t('devices.columns.actions')}</th>
        </tr>
      </thead>
      <tbody>
        {items.length === 0 && (
          <tr>
            <td colSpan={10} className="kv-hint" data-testid="devices-no-match">
              {t('devicePage.noMatch')}
            </td>
          </tr>
        )}
        {items.map((device) => {
          const alerts = unresolvedAlerts(device);
          const type = typeLabel(displayType(device));
          return (
            <tr
              key={device.id}
              className={device.id === props.selectedId ? 'kv-selected' : undefined}
              onClick={() => props.onSelect(device)}
              data-testid="device-row"
              data-device-id={device.id}
            >
              <td onClick={(e) => e.stopPropagation()}>{tick(device)}</td>
              <td className="kv-cell-wrap">
                {device.name}
                {(device.rackPosition || alerts > 0) && (
                  <small className="kv-row-sub">
                    {device.rackPosition && (
                      <>
                        {t('devicePage.rack')} <span className="kv-nowrap">{device.rackPosition}</span>
                      </>
                    )}
                    {alerts > 0 && <span className="kv-warning"> {t('devicePage.alertsCount', { n: alerts, count: alerts })}</span>}
                  </small>
                )}
              </td>
              <td>{device.ip}</td>
              <td>
                {vendorLabel(device.vendor)}
                {type && <small className="kv-row-sub">{type}</small>}
              </td>
              <td className="kv-col-repeated">{type || '—'}</td>
              <td className="kv-cell-wrap">
                {modelLabel(device.model) || '—'}
                {device.serialNumber && <small className="kv-row-sub kv-sub-serial">{device.serialNumber}</small>}
              </td>
              <td className="kv-col-repeated">{device.serialNumber || '—'}</td>
              <td>
                <StatusLabel status={device.status} />
              </td>
              <td onClick={(e) => e.stopPropagation()}>
                <HealthScore device={device} onHealth={props.onHealth} />
              </td>
              <td onClick={(e) => e.stopPropagation()}>
                <button type="button" className="kv-link" onClick={() => props.onEdit(device)} data-testid="row-edit">
                  {t('devices.edit')}
                </button>
                <button type="button" className="kv-link" onClick={() => props.onDelete(device)} data-testid="row-delete">
                  {t('devices.delete')}
                </button>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

/** Statistics, paging and the page size under the list. */
export function DeviceFooter(props: {
  loading: boolean;
  total: number;
  page: number;
  pages: number;
  size: number;
  stats: { online: number; offline: number; alerts: number };
  onPage: (page: number) => void;
  onSize: (size: number) => void;
  onAlerts: () => void;
}) {
  const { t } = useTranslation();
  return (
    <footer className="kv-devices-footer" data-testid="devices-footer">
      {props.loading ? (
        <span className="kv-hint">{t('devices.loading')}</span>
      ) : (
        <span data-testid="devices-page-info">{t('devicePage.footer', { n: props.total, p: props.page, c: props.pages })}</span>
      )}
      <span data-testid="devices-stats">
        {t('devicePage.online')} {props.stats.online} · {t('devicePage.offline')} {props.stats.offline} ·{' '}
        {props.stats.alerts > 0 ? (
          <button type="button" className="kv-link" onClick={props.onAlerts} data-testid="devices-alerts">
            {t('devicePage.alerts')} {props.stats.alerts}
          </button>
        ) : (
          <>{t('devicePage.alerts')} 0</>
        )}
      </span>
      <label>
        {t('devicePage.perPage')}{' '}
        <select value={props.size} onChange={(e) => props.onSize(Number(e.target.value))} data-testid="page-size">
          {pageSizes.map((size) => (
            <option key={size} value={size}>
              {size}
            </option>
          ))}
        </select>
      </label>
      <button type="button" className="kv-button" disabled={props.page <= 1} onClick={() => props.onPage(props.page - 1)} data-testid="page-previous">
        {t('devicePage.previous')}
      </button>
      <button type="button" className="kv-button" disabled={props.page >= props.pages} onClick={() => props.onPage(props.page + 1)} data-testid="page-next">
        {t('devicePage.next')}
      </button>
    </footer>
  );
}
