import { shownError } from '../../shell/coreErrors';
import { useEffect, useRef, useState } from 'react';
import { ipamPingAddress, type IpamPingResult, type IpAddressRecord } from '../../shell/commands/ipam';
import { hasCore } from '../../shell/native';

export type PingView = { kind: 'idle' } | { kind: 'running' } | { kind: 'result'; result: IpamPingResult } | { kind: 'error'; detail: string | null };

/** The ping of the address in the detail panel; another address starts at idle, a late answer for it is dropped. */
export function usePing(address: IpAddressRecord | null) {
  const [state, setState] = useState<{ id: string; view: PingView } | null>(null);
  const current = useRef<string | null>(null);
  current.current = address?.id ?? null;
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  async function run(target: IpAddressRecord) {
    // Only a core answers the ping: the desktop app or the test bridge.
    if (!hasCore) {
      setState({ id: target.id, view: { kind: 'error', detail: null } });
      return;
    }
    setState({ id: target.id, view: { kind: 'running' } });
    let view: PingView;
    try {
      view = { kind: 'result', result: await ipamPingAddress(target.host_ip) };
    } catch (error) {
      view = { kind: 'error', detail: shownError(error) };
    }
    if (mounted.current && current.current === target.id) setState({ id: target.id, view });
  }

  const view: PingView = state && address && state.id === address.id ? state.view : { kind: 'idle' };
  return { view, run };
}
