import { Link2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import * as topology from '../../topology';
import { deviceImage } from '../../topology';
import { devicePictures } from './pictures';

interface DevicePoolProps {
  pool: DeviceRecord[];
  search: string;
  canWrite: boolean;
  onSearch: (search: string) => void;
  onClose: () => void;
  onLink: (deviceId: string) => void;
}

/** The devices without a link, to drag onto the canvas or to link from. */
export function DevicePool({ pool, search, canWrite, onSearch, onClose, onLink }: DevicePoolProps) {
  const { t } = useTranslation();
  return (
    <aside className="kv-topo-pool" aria-label={t('topology.pool.title')}>
      <header>
        <h2>{t('topology.pool.title')}</h2>
        <button type="button" className="kv-link" onClick={onClose}>
          {t('topology.pool.close')}
        </button>
      </header>
      <input
        type="search"
        aria-label={t('topology.pool.search')}
        placeholder={t('topology.pool.search')}
        value={search}
        onChange={(event) => onSearch(event.target.value)}
      />
      {pool.length === 0 && <p className="kv-topo-muted">{t('topology.pool.empty')}</p>}
      <ul>
        {pool.map((device) => {
          const image = deviceImage(device, topology.deviceIconKind(device));
          return (
            <li
              key={device.id}
              draggable={canWrite}
              data-device-id={device.id}
              onDragStart={(event) => event.dataTransfer.setData(topology.poolDragType, device.id)}
            >
              <img src={devicePictures[image.picture]} alt={t(`topology.pictures.${image.altKey}`)} width={28} height={28} />
              <span className="kv-topo-pool-name">{device.name || device.id}</span>
              <span className="kv-topo-muted">{device.ip || '-'}</span>
              <button type="button" className="kv-button" title={t('topology.pool.link')} disabled={!canWrite} onClick={() => onLink(device.id)}>
                <Link2 size={14} /> {t('topology.pool.link')}
              </button>
            </li>
          );
        })}
      </ul>
    </aside>
  );
}
