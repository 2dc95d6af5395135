import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { deviceStore } from '../../devices';
import type { NetBoxSyncResult, NetboxSettings } from '../../operations/netboxSync';
import { runNetboxSync } from './DataSourceSyncModal';

/** The NetBox data source: its settings, the sync panel and a sync's progress and result. */
export function useNetboxSync(reload: () => Promise<void>) {
  const { t } = useTranslation();
  const [netboxSettings, setNetboxSettings] = useState<NetboxSettings>({ url: '', token: '', enabled: false, verifyTls: true });
  const [netboxOpen, setNetboxOpen] = useState(false);
  const [netboxSyncing, setNetboxSyncing] = useState(false);
  const [netboxResult, setNetboxResult] = useState<NetBoxSyncResult | null>(null);
  const [netboxStatus, setNetboxStatus] = useState('');

  const syncNetbox = async (settings: NetboxSettings) => {
    setNetboxSyncing(true);
    setNetboxResult(null);
    try {
      await runNetboxSync(settings, t, setNetboxStatus, setNetboxResult, reload);
    } finally {
      setNetboxSyncing(false);
    }
  };

  // With an enabled NetBox source, refreshing syncs it in the panel.
  const refresh = async () => {
    const netbox = (await deviceStore.loadDataSourceConfig()).netbox;
    if (netbox?.enabled && netbox.url && netbox.token) {
      setNetboxSettings(netbox);
      setNetboxOpen(true);
      await syncNetbox(netbox);
    } else await reload();
  };

  return { netboxSettings, setNetboxSettings, netboxOpen, setNetboxOpen, netboxSyncing, netboxResult, netboxStatus, syncNetbox, refresh };
}
