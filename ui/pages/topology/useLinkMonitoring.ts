import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { collectTopologyInterfaces } from '../../devices/deviceCommands';
import { showNotice } from '../../shell/dialog';
import {
  computeLinkMonitor,
  createLinkSampler,
  defaultIntervalSeconds,
  type LinkMonitor,
  type LinkSample,
  missingNames,
  startMonitorLoop,
  type TopologyGraph,
} from '../../topology';

interface Samples {
  current: Map<string, LinkSample>;
  previous: Map<string, LinkSample>;
  lastRefreshAt: number | null;
}

/**
 * SNMP link monitoring of the page: off at every visit; while on, a refresh at once with notices, then one
 * after each wait; a new device list starts over, a new interval only replaces the pending wait.
 */
export function useLinkMonitoring(devices: DeviceRecord[] | null, graph: TopologyGraph | null) {
  const { t } = useTranslation();
  const tRef = useRef(t);
  tRef.current = t;
  const sampler = useMemo(
    () => createLinkSampler({ collect: collectTopologyInterfaces, failureText: () => tRef.current('topology.monitor.collectFailed') }),
    [],
  );
  const [enabled, setEnabled] = useState(false);
  const [intervalSeconds, setIntervalSeconds] = useState<number>(defaultIntervalSeconds);
  const [busy, setBusy] = useState(false);
  const [samples, setSamples] = useState<Samples>({ current: new Map(), previous: new Map(), lastRefreshAt: null });
  const started = useRef<{ devices: DeviceRecord[] | null; enabled: boolean }>({ devices: null, enabled: false });

  const refresh = useCallback(
    async (list: DeviceRecord[], notices: boolean) => {
      const tr = tRef.current;
      setBusy(true);
      try {
        const state = await sampler.collectLinkSamples(list, {
          onIneligible: notices
            ? (missing, none) => {
                if (none) showNotice({ title: tr('topology.monitor.cannotStart'), message: tr('topology.monitor.cannotStartMessage') });
                else
                  showNotice({
                    title: tr('topology.monitor.missing'),
                    message: tr('topology.monitor.missingMessage', { names: missingNames(missing, tr('topology.monitor.nameSeparator')) }),
                  });
              }
            : undefined,
        });
        setSamples({ current: state.current, previous: state.previous, lastRefreshAt: state.lastRefreshAt });
      } finally {
        setBusy(sampler.state().busy);
      }
    },
    [sampler],
  );

  useEffect(() => {
    if (!enabled || !devices) {
      started.current = { devices: null, enabled: false };
      return;
    }
    const immediate = !started.current.enabled || started.current.devices !== devices;
    started.current = { devices, enabled };
    return startMonitorLoop((notices) => refresh(devices, notices), intervalSeconds, immediate);
  }, [enabled, devices, intervalSeconds, refresh]);

  const monitors = useMemo(() => {
    if (!enabled || !graph) return null;
    return new Map<string, LinkMonitor>(graph.edges.map((edge) => [edge.id, computeLinkMonitor(edge, samples.current, samples.previous)]));
  }, [enabled, graph, samples]);

  return { enabled, setEnabled, intervalSeconds, setIntervalSeconds, busy, lastRefreshAt: samples.lastRefreshAt, monitors };
}
