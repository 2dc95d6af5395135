import diffSequences from '@jest/diff-sequences';
import { vendorCommandsFor, type CommandMap } from './commandSets';
import { executeDeviceCommand } from './deviceCommands';
import type { ConfigVersion, DeviceRecord, DeviceStore } from './deviceStore';
import { normalizeVendor } from './vendors';

// Configuration versions of a device: capture over SSH or Telnet, the stored version record, the line-based
// comparison of two configurations and the rollback file an operator applies by hand.

export const defaultCaptureDescription = '工作台可信编排配置采集';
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
      if (!outcome?.success) throw new Error(outcome?.error || '配置采集失败');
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
      author: '手动采集',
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

// ---- comparison ----

export interface ConfigDiff {
  added: string[];
  removed: string[];
  modified: Array<{ old: string; new: string }>;
  /** The section header (e.g. "interface Gi0/1") each change sits under, "" at the top level; by list and index. */
  sections?: { added: string[]; removed: string[]; modified: string[] };
}

interface ConfigLines {
  texts: string[];
  /** The unindented line each line's block starts with (comments start none); "" for unindented lines. */
  sections: string[];
}

/**
 * The lines as `diff -u` reads them, indentation and blank lines kept (an indentation change is a change); only
 * the line ends' carriage returns go, and the empty piece after a final line end.
 */
function configLines(text: string): ConfigLines {
  const raw = String(text ?? '').split('\n');
  if (raw.at(-1) === '') raw.pop();
  const texts: string[] = [];
  const sections: string[] = [];
  let section = '';
  for (const piece of raw) {
    const line = piece.endsWith('\r') ? piece.slice(0, -1) : piece;
    const first = line.charCodeAt(0);
    const indented = first === 32 || first === 9;
    const trimmed = line.trim();
    if (!indented && trimmed) section = trimmed.startsWith('!') || trimmed.startsWith('#') ? '' : trimmed;
    texts.push(line);
    sections.push(indented ? section : '');
  }
  return { texts, sections };
}

const keyPattern = /^([\p{L}\p{N}_]+)(?:\s+([\p{L}\p{N}_]+))?/u;

/** First word, or first two words; none for comment lines and lines that start with no word. */
export function configLineKey(line: string): string | null {
  const text = line.trim();
  if (!text || text.startsWith('!') || text.startsWith('#')) return null;
  const match = keyPattern.exec(text);
  if (!match) return null;
  return match[2] ? `${match[1]} ${match[2]}` : match[1];
}

/**
 * An order-aware line comparison, as `diff -u` reads two files: the shortest edit script of the two line lists
 * (Myers, with no bound that changes the answer), so a moved or swapped line shows as removed where it was and
 * added where it is. Within one run of changes, a new line pairs with the next old line of its key as a
 * modification; the rest are added or removed. Each change keeps the section header it sits under.
 */
export function diffConfigs(oldText: string, newText: string): ConfigDiff {
  const oldLines = configLines(oldText);
  const newLines = configLines(newText);
  // Lines as numbers, so the edit script compares numbers.
  const ids = new Map<string, number>();
  const idOf = (line: string) => {
    let id = ids.get(line);
    if (id === undefined) ids.set(line, (id = ids.size));
    return id;
  };
  const a = Int32Array.from(oldLines.texts, idOf);
  const b = Int32Array.from(newLines.texts, idOf);

  const diff: ConfigDiff = { added: [], removed: [], modified: [], sections: { added: [], removed: [], modified: [] } };
  const sections = diff.sections!;
  // Changes are shown without their indentation, except a change of indentation alone, which it would hide.
  const shown = (line: string) => line.trim();
  const flush = (removed: number[], added: number[]) => {
    const paired = new Map<number, number>();
    // Positions in `removed` by key; pairs keep the order of both sides, so each list is read forward once.
    const byKey = new Map<string, { positions: number[]; next: number }>();
    removed.forEach((oldIndex, position) => {
      const key = configLineKey(oldLines.texts[oldIndex]);
      if (key === null) return;
      const entry = byKey.get(key);
      if (entry) entry.positions.push(position);
      else byKey.set(key, { positions: [position], next: 0 });
    });
    let from = 0;
    for (const newIndex of added) {
      const key = configLineKey(newLines.texts[newIndex]);
      const entry = key === null ? undefined : byKey.get(key);
      if (!entry) continue;
      while (entry.next < entry.positions.length && entry.positions[entry.next] < from) entry.next += 1;
      if (entry.next >= entry.positions.length) continue;
      const position = entry.positions[entry.next];
      paired.set(newIndex, removed[position]);
      from = position + 1;
    }
    const used = new Set(paired.values());
    for (const oldIndex of removed) {
      if (used.has(oldIndex)) continue;
      diff.removed.push(shown(oldLines.texts[oldIndex]));
      sections.removed.push(oldLines.sections[oldIndex]);
    }
    for (const newIndex of added) {
      const oldIndex = paired.get(newIndex);
      if (oldIndex === undefined) {
        diff.added.push(shown(newLines.texts[newIndex]));
        sections.added.push(newLines.sections[newIndex]);
      } else {
        const [before, after] = [oldLines.texts[oldIndex], newLines.texts[newIndex]];
        const indentOnly = shown(before) === shown(after);
        diff.modified.push(indentOnly ? { old: before.trimEnd(), new: after.trimEnd() } : { old: shown(before), new: shown(after) });
        sections.modified.push(newLines.sections[newIndex]);
      }
    }
  };
  // Between two runs of common lines, the old lines are removed and the new ones added.
  let oldAt = 0;
  let newAt = 0;
  const gapTo = (oldEnd: number, newEnd: number) => {
    const removed = Array.from({ length: oldEnd - oldAt }, (_, i) => oldAt + i);
    const added = Array.from({ length: newEnd - newAt }, (_, i) => newAt + i);
    if (removed.length || added.length) flush(removed, added);
  };
  diffSequences(
    a.length,
    b.length,
    (i, j) => a[i] === b[j],
    (count, oldCommon, newCommon) => {
      gapTo(oldCommon, newCommon);
      oldAt = oldCommon + count;
      newAt = newCommon + count;
    },
  );
  gapTo(a.length, b.length);
  return diff;
}

export const unchangedText = '配置无变化';

/** The changes by kind; a change inside a block follows its section header, written once per run. */
export function formatConfigDiff(diff: ConfigDiff): string {
  const underSections = (lines: string[][], sectionList: string[] | undefined) => {
    const out: string[] = [];
    let current = '';
    lines.forEach((change, index) => {
      const section = sectionList?.[index] ?? '';
      if (section && section !== current) out.push(section);
      current = section;
      out.push(...change);
    });
    return out;
  };
  const groups: Array<[string, string[]]> = [
    [
      '=== 新增配置 ===',
      underSections(
        diff.added.map((line) => [`+ ${line}`]),
        diff.sections?.added,
      ),
    ],
    [
      '=== 删除配置 ===',
      underSections(
        diff.removed.map((line) => [`- ${line}`]),
        diff.sections?.removed,
      ),
    ],
    [
      '=== 修改配置 ===',
      underSections(
        diff.modified.map((pair) => [`- ${pair.old}`, `+ ${pair.new}`]),
        diff.sections?.modified,
      ),
    ],
  ];
  const text = groups
    .filter(([, lines]) => lines.length > 0)
    .map(([heading, lines]) => `${heading}\n${lines.join('\n')}\n\n`)
    .join('');
  return text || unchangedText;
}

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
