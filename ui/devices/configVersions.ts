import { lineFailure } from '../shell/coreErrors';
import { storedText } from '../shell/storedTexts';
import { vendorCommandsFor, type CommandMap } from './commandSets';
import { executeDeviceCommand } from './deviceCommands';
import type { ConfigVersion, DeviceRecord, DeviceStore } from './deviceStore';
import { normalizeVendor } from './vendors';

// Configuration versions of a device: capture over SSH or Telnet, the stored version record and the rollback file
// an operator applies by hand. The comparison of two versions is configDiff.ts.

export const defaultCaptureDescription = storedText('records.configVersions', 'workbenchCapture');
export const emptyCaptureMessage = '配置采集返回空结果';
export const versionNotStoredMessage = '配置已采集但版本保存失败';
export const noChannelMessage = '设备未配置 SSH 或 Telnet 连接信息';

export interface VersionSaveResult {
  version: ConfigVersion | null;
  needsCleanup: boolean;
  currentCount: number;
  deviceName: string;
}

interface CommandOutcome {
  success: boolean;
  output?: string | null;
  error?: string | null;
}

export interface ConfigHistoryDeps {
  store: Pick<DeviceStore, 'saveConfigVersion' | 'loadDevices'>;
  execute?: (device: DeviceRecord, command: string) => Promise<CommandOutcome>;
  commandsFor?: (device: DeviceRecord) => CommandMap;
  now?: () => Date;
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/** "V" + local yyyyMMdd + "_" + local HHmm + "_Manual", whatever path captured the text. */
export function configVersionName(at: Date): string {
  return `V${at.getFullYear()}${pad(at.getMonth() + 1)}${pad(at.getDate())}_${pad(at.getHours())}${pad(at.getMinutes())}_Manual`;
}

export function newConfigVersionId(ms: number): string {
  return `config-${ms}-${Math.random().toString(36).slice(2, 11)}`;
}

export function captureChannel(device: DeviceRecord): 'SSH' | 'Telnet' | null {
  if (device.sshConfig) return 'SSH';
  if (device.telnetConfig) return 'Telnet';
  return null;
}

export function createConfigHistory(deps: ConfigHistoryDeps) {
  const now = () => (deps.now ? deps.now() : new Date());
  const execute = deps.execute ?? ((device: DeviceRecord, command: string) => executeDeviceCommand(device, command));
  const commandsFor = deps.commandsFor ?? ((device: DeviceRecord) => vendorCommandsFor(device));

  /** The device's answer to its `get_config` command, as the job returned it. */
  async function captureDeviceConfig(device: DeviceRecord): Promise<string> {
    const channel = captureChannel(device);
    if (!channel) throw new Error(noChannelMessage);
    try {
      const outcome = await execute(device, commandsFor(device).get_config ?? '');
      if (!outcome?.success) throw lineFailure(outcome?.error, '配置采集失败');
      return typeof outcome.output === 'string' ? outcome.output : '';
    } catch (error) {
      console.error(`${channel} 采集配置失败:`, error);
      throw error;
    }
  }

  async function saveCapturedConfig(deviceId: string, config: string, description: string): Promise<VersionSaveResult> {
    const at = now();
    const record: ConfigVersion = {
      id: newConfigVersionId(at.getTime()),
      version: configVersionName(at),
      timestamp: at.toISOString(),
      config,
      description,
      source: 'ssh',
      author: storedText('records.configVersions', 'manualCapture'),
    };
    try {
      const outcome = await deps.store.saveConfigVersion(deviceId, record);
      return {
        version: outcome.success ? { ...record, version: outcome.version ?? record.version } : null,
        needsCleanup: outcome.needsCleanup === true,
        currentCount: outcome.currentCount ?? 0,
        deviceName: outcome.deviceName ?? '',
      };
    } catch (error) {
      console.error('保存配置版本失败:', error);
      throw error;
    }
  }

  async function captureAndSaveConfig(device: DeviceRecord, description = defaultCaptureDescription) {
    const config = await captureDeviceConfig(device);
    if (!config.trim()) throw new Error(emptyCaptureMessage);
    const saved = await saveCapturedConfig(device.id, config, description);
    if (!saved.version) throw new Error(versionNotStoredMessage);
    return { ...saved, config };
  }

  async function listConfigVersions(deviceId: string): Promise<ConfigVersion[]> {
    const device = (await deps.store.loadDevices()).find((d) => d.id === deviceId);
    return Array.isArray(device?.configVersions) ? device.configVersions : [];
  }

  async function latestConfigVersion(deviceId: string): Promise<ConfigVersion | null> {
    let latest: ConfigVersion | null = null;
    let latestTime = -Infinity;
    for (const version of await listConfigVersions(deviceId)) {
      const time = Date.parse(version.timestamp ?? '');
      if (Number.isFinite(time) && time > latestTime) {
        latest = version;
        latestTime = time;
      }
    }
    return latest;
  }

  return { captureDeviceConfig, saveCapturedConfig, captureAndSaveConfig, listConfigVersions, latestConfigVersion };
}

export type ConfigHistory = ReturnType<typeof createConfigHistory>;

// ---- rollback file ----

export interface RollbackFile {
  filename: string;
  content: string;
  modeLabel: string;
  instructions: string[];
}

const rollbackModes = {
  huawei: {
    modeLabel: '华为/H3C 配置文件导入',
    instructions: [
      '先在设备上备份当前配置，并确认管理链路或 Console/OOB 可用。',
      '将生成的 .cfg 文件上传到设备存储介质，例如 flash:/ 或 cfcard:/。',
      '优先使用设备支持的配置替换/配置恢复命令加载该文件；如平台只支持下次启动配置，请设置为下次启动配置后在维护窗口重启。',
      '导入后执行 display current-configuration 与目标版本比对，再按设备规范保存配置。',
    ],
  },
  cisco: {
    modeLabel: 'Cisco/锐捷/Arista 配置文件替换',
    instructions: [
      '先执行 copy running-config startup-config 或等效命令备份当前配置。',
      '将生成的 .cfg 文件上传到 flash:/、bootflash:/ 或设备支持的存储位置。',
      '在支持配置替换的平台上，使用 configure replace / copy file running-config 等原生命令加载该文件。',
      '替换后执行 show running-config 与目标版本比对，确认管理地址、AAA、路由和上联接口未异常后再保存。',
    ],
  },
  generic: {
    modeLabel: '通用配置文件导入',
    instructions: [
      '先备份当前配置，并确认有 Console/OOB 或其他可恢复通道。',
      '将生成的 .cfg 文件上传到设备支持的配置导入位置。',
      '使用设备原生的配置加载、配置替换或启动配置恢复功能导入该文件。',
      '导入后采集当前配置并与目标版本比对，确认无异常后再保存。',
    ],
  },
} as const;

function rollbackMode(vendor: unknown) {
  const family = normalizeVendor(vendor);
  if (family === '华为' || family === 'H3C') return rollbackModes.huawei;
  if (family === '思科' || family === '锐捷' || family === 'Arista') return rollbackModes.cisco;
  return rollbackModes.generic;
}

export function buildRollbackFile(device: DeviceRecord, version: ConfigVersion): RollbackFile {
  const who = device.name || device.ip || '';
  const base = `${who}_${version.version ?? ''}_rollback`.replace(/[\s\\/:*?"<>|]+/g, '_');
  const content = `${String(version.config ?? '')
    .replace(/\r\n/g, '\n')
    .trimEnd()}\n`;
  const mode = rollbackMode(device.vendor);
  return { filename: `${base}.cfg`, content, modeLabel: mode.modeLabel, instructions: [...mode.instructions] };
}
