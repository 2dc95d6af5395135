// Device actions the workbench runs after approval: configuration capture, collection, health inspection and
// configuration backup. Each device of an action carries an execution key, so an action resumed after a partial
// failure skips the devices it already did.
import type { DeviceRecord } from '../../devices/deviceStore';
import type { CollectionLine } from '../../collection/engine';
import type { InspectionOutcome } from '../inspection/taskSeams';
import { type ActionRequest, authorizeExecution, createAction, type GateDecision } from '../risk';
import { failureResult, partialResult, sourceMetadata, successResult, type ToolResult } from './toolResult';
import { shownError } from '../../shell/coreErrors';
import { coreLineWords } from '../../shell/native';
import { storedText } from '../../shell/storedTexts';
import { storedGap } from '../analyzers/wording';

export type ExecutionKind = 'config_collect' | 'device_collect' | 'health_inspect' | 'config_backup';

const KINDS: Record<ExecutionKind, { type: string; prefix: string; purpose: string; expected: string }> = {
  config_collect: {
    type: 'config.collect',
    prefix: '采集设备当前配置',
    purpose: '通过设备只读通道采集当前配置并写入配置管理版本',
    expected: '生成带时间和来源的配置版本',
  },
  device_collect: { type: 'device.collect', prefix: '执行设备信息采集', purpose: '通过设备只读通道采集运行信息并保存采集快照', expected: '生成本地采集快照' },
  health_inspect: { type: 'health.inspect', prefix: '执行设备健康巡检', purpose: '采集设备运行信息并生成、保存健康报告', expected: '生成可追溯健康报告' },
  config_backup: { type: 'config.backup', prefix: '执行配置备份', purpose: '通过设备只读通道采集配置并保存配置快照', expected: '为每台可用设备生成配置备份' },
};

export const deviceLabel = (device: Pick<DeviceRecord, 'name' | 'ip'>) => `${String(device.name ?? '')}（${String(device.ip ?? '')}）`;

export interface CollectionOutcome {
  success: boolean;
  errors: CollectionLine[];
}

export interface DeviceActionDeps {
  getDevice: (id: string) => Promise<DeviceRecord | null>;
  captureConfig: (device: DeviceRecord) => Promise<string>;
  saveConfig: (deviceId: string, config: string, description: string) => Promise<unknown>;
  collect: (device: DeviceRecord) => Promise<CollectionOutcome>;
  saveSnapshot: (deviceId: string, result: CollectionOutcome, id: string) => Promise<unknown>;
  inspect: (device: DeviceRecord, executionKey: string) => Promise<InspectionOutcome>;
  saveReport: (deviceId: string, report: NonNullable<DeviceRecord['healthReport']>) => Promise<unknown>;
  backup: (
    devices: DeviceRecord[],
    description: string,
  ) => Promise<{
    failedDevices: Array<{ deviceId: string; reason: string }>;
    skippedDevices: Array<{ deviceId: string; reason: string }>;
  }>;
}

export function createDeviceActionExecutor(deps: DeviceActionDeps) {
  function createDeviceAction(kind: ExecutionKind, devices: DeviceRecord[]): ActionRequest {
    const spec = KINDS[kind];
    return createAction({
      actionType: spec.type,
      title: `${spec.prefix}：${devices.map(deviceLabel).join('、')}`,
      purpose: spec.purpose,
      targetRefs: devices.map((device) => device.id).sort(),
      expectedResult: spec.expected,
      input: { kind },
    });
  }

  async function alreadyDone(kind: ExecutionKind, deviceId: string, key: string): Promise<boolean> {
    if (kind === 'config_collect') return false;
    const device = await deps.getDevice(deviceId);
    // A failed collection keeps its snapshot for the record; only a successful one means the device is done.
    if (kind === 'device_collect') return (device?.collectionHistory ?? []).some((snapshot) => snapshot?.id === key && snapshot.success === true);
    return [device?.healthReport, ...(device?.healthHistory ?? [])].some((entry) => entry?.executionKey === key);
  }

  async function runOne(kind: ExecutionKind, device: DeviceRecord, key: string): Promise<void> {
    if (await alreadyDone(kind, device.id, key)) return;
    if (kind === 'config_collect') {
      const config = await deps.captureConfig(device);
      if (!config.trim()) throw new Error(storedGap('configCaptureEmpty'));
      await deps.saveConfig(device.id, config, storedText('records.configVersions', 'workbenchApprovedCapture'));
    } else if (kind === 'device_collect') {
      const result = await deps.collect(device);
      await deps.saveSnapshot(device.id, result, key);
      if (!result.success) throw new Error(result.errors.filter(Boolean).map(coreLineWords).join('；') || storedGap('collectFailed'));
    } else {
      const outcome = await deps.inspect(device, key);
      if (outcome.status !== 'completed' || !outcome.report) throw new Error(outcome.error || storedGap('inspectFailed'));
      await deps.saveReport(device.id, { ...outcome.report, executionKey: key });
    }
  }

  async function execute(kind: ExecutionKind, devices: DeviceRecord[], decision: GateDecision | undefined): Promise<ToolResult> {
    const action = createDeviceAction(kind, devices);
    if (!authorizeExecution(action, decision)) throw new Error(storedGap('notAuthorized', { action: action.actionId }));
    const metadata = sourceMetadata('device', `${kind}:${action.actionId}`, { freshness: 'live' });
    const failed: Array<{ deviceId: string; reason: string }> = [];
    if (kind === 'config_backup') {
      const outcome = await deps.backup(devices, storedText('records.configVersions', 'workbenchApprovedBackup'));
      failed.push(...outcome.failedDevices, ...outcome.skippedDevices);
    } else {
      for (const device of devices) {
        try {
          await runOne(kind, device, `${action.actionId}:${device.id}`);
        } catch (error) {
          failed.push({ deviceId: device.id, reason: shownError(error) });
        }
      }
    }
    const failedIds = new Set(failed.map((item) => item.deviceId));
    const data = {
      kind,
      targetIds: action.targetRefs,
      succeeded: devices.map((device) => device.id).filter((id) => !failedIds.has(id)),
      failed: failed.map(({ deviceId, reason }) => ({ deviceId, reason })),
      ...(kind === 'device_collect' ? { ipamByDevice: {} } : {}),
    };
    const texts = failed.map((item) => storedGap('ofSubject', { subject: item.deviceId, gap: item.reason }));
    if (devices.length && failed.length >= devices.length) return failureResult(new Error(texts.join('；')), metadata);
    if (failed.length) return partialResult(data, metadata, texts);
    return successResult(data, metadata);
  }

  return { createAction: createDeviceAction, execute };
}
