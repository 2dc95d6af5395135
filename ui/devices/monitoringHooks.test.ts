import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceProbeResult } from '../shell/commands/reachability';
import { MemoryStore } from '../shell/settings/memoryStore.testing';
import { createDeviceStore } from './deviceStore';
import { shownFeedStatus } from './monitoringClient';
import { probeResultHandler } from './monitoringHooks';

type Step = DeviceProbeResult['status'] | 'reload';

const ip = '10.0.0.7';

function result(status: DeviceProbeResult['status']): DeviceProbeResult {
  return { ip, status, method: 'tcp', latency_ms: status === 'online' ? 3 : null, reachable_port: status === 'online' ? 22 : null, message: '' };
}

/**
 * The poller's handling of one device's results over the real device store, with a page that shows what
 * onChange hands it (as the device page does) and, on "reload", its list read back from the store.
 */
async function run(options: { stored: string; listed: string; permissions?: string[]; steps: Step[] }) {
  const memory = new MemoryStore();
  const audits: Array<{ action: string; target: string; detail: any }> = [];
  memory.files.set('devices.json', {
    devices: { devices: [{ id: 'd1', name: 'core-1', ip, status: options.stored }], migrationVersions: { juniperVendor: 'juniper-v1' } },
  });
  const store = createDeviceStore({
    backend: memory.backend(true),
    writeDevices: memory.deviceWriter({ permissions: options.permissions, audits }),
    recordAudit: async (action, target, detail) => void audits.push({ action, target, detail }),
  });
  const listed = { ...(await store.getDevice('d1'))!, status: options.listed };
  let shown: string | undefined = options.listed;
  const handle = probeResultHandler(
    [listed],
    { read: async (id) => (await store.getDevice(id))?.status, write: (id, fields) => store.updateDevice(id, fields) },
    (_ip, measured) => void (shown = shownFeedStatus(measured.status)),
  );
  for (const step of options.steps) {
    if (step === 'reload') shown = (await store.getDevice('d1'))?.status;
    else await handle(ip, result(step));
  }
  return { shown, stored: (await store.getDevice('d1'))?.status, updates: audits.filter((entry) => entry.action === 'device.updated') };
}

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('probeResultHandler', () => {
  const viewer = ['device.read'];
  it.each([
    // Refresh, a device edit or a sync puts the stored status back in the list: what is measured next is shown again.
    {
      name: 'not measured again after a reload',
      stored: 'online',
      listed: 'online',
      steps: ['unmeasured', 'reload', 'unmeasured'],
      shown: 'unmeasured',
      storedAfter: 'online',
      fields: [],
    },
    {
      name: 'measured after a reload',
      stored: 'online',
      listed: 'online',
      steps: ['unmeasured', 'reload', 'unmeasured', 'online'],
      shown: 'online',
      storedAfter: 'online',
      fields: [],
    },
    // A viewer cannot store the change; the row still leaves "not measured" for what was measured.
    {
      name: 'offline after not measured, write refused',
      stored: 'online',
      listed: 'online',
      permissions: viewer,
      steps: ['unmeasured', 'offline'],
      shown: 'offline',
      storedAfter: 'online',
      fields: [],
    },
    {
      name: 'online after not measured, write refused',
      stored: 'offline',
      listed: 'offline',
      permissions: viewer,
      steps: ['unmeasured', 'online'],
      shown: 'online',
      storedAfter: 'offline',
      fields: [],
    },
    // A row the list shows as not measured tells nothing of the stored record: that is compared.
    {
      name: 'listed not measured, measured as stored',
      stored: 'online',
      listed: 'unmeasured',
      steps: ['online', 'online'],
      shown: 'online',
      storedAfter: 'online',
      fields: [],
    },
    {
      name: 'listed not measured, measured otherwise',
      stored: 'online',
      listed: 'unmeasured',
      steps: ['offline', 'offline'],
      shown: 'offline',
      storedAfter: 'offline',
      fields: [['status']],
    },
    {
      name: 'changes stored once each',
      stored: 'online',
      listed: 'online',
      steps: ['offline', 'offline', 'unmeasured', 'online'],
      shown: 'online',
      storedAfter: 'online',
      fields: [['status'], ['status']],
    },
  ] as Array<{ name: string; stored: string; listed: string; permissions?: string[]; steps: Step[]; shown: string; storedAfter: string; fields: string[][] }>)(
    '$name',
    async ({ stored, listed, permissions, steps, shown, storedAfter, fields }) => {
      const outcome = await run({ stored, listed, permissions, steps });
      expect(outcome.shown).toBe(shown);
      expect(outcome.stored).toBe(storedAfter);
      expect(outcome.updates.map((entry) => entry.detail.fields)).toEqual(fields);
    },
  );
});
