import { describe, expect, it } from 'vitest';
import type { CollectionResult } from '../../collection/engine';
import type { DeviceRecord } from '../../devices/deviceStore';
import {
  buildLinuxInspectionPrompt,
  buildNetworkInspectionPrompt,
  customEvidenceBlock,
  cutConfiguration,
  defaultInspectionTemplate,
  fillPromptTemplate,
  inspectionPromptVariables,
  loadInspectionPromptSettings,
  saveInspectionPromptSettings,
  stackAndLinkEvidence,
} from './prompts';
import { buildCollectionAnalysisPrompt, buildExplanationPrompt } from './analyses';

function memoryStorage(): Storage {
  const map = new Map<string, string>();
  return {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, String(v)),
    removeItem: (k) => void map.delete(k),
    clear: () => map.clear(),
    key: (i) => [...map.keys()][i] ?? null,
    get length() {
      return map.size;
    },
  };
}

const result = (data: CollectionResult['data'] = {}, extra: Partial<CollectionResult> = {}): CollectionResult => ({
  deviceId: 'd1',
  deviceIp: '10.0.0.1',
  success: true,
  timestamp: '2026-12-14T10:00:00.000Z',
  errors: [],
  data,
  ...extra,
});

describe('prompt settings', () => {
  it('fills placeholders with or without spaces, unknown ones empty', () => {
    expect(fillPromptTemplate('a {{ x }} b {{y}} c {{missing}} d {{ n }}', { x: 1, y: 'two', n: null })).toBe('a 1 b two c  d ');
  });

  it('keeps the languages apart, trims, and puts blank or built-in texts back', () => {
    const store = memoryStorage();
    saveInspectionPromptSettings({ networkTemplate: '\n\n  mine {{evidence}}  \n', linuxTemplate: '   ', collectionTemplate: 'c' }, store, 'zh-CN');
    const zh = loadInspectionPromptSettings(store, 'zh-CN');
    expect(zh.networkTemplate).toBe('mine {{evidence}}');
    expect(zh.linuxTemplate).toBe(defaultInspectionTemplate('linux', 'zh-CN'));
    expect(zh.updatedAt).toBeTruthy();
    const en = loadInspectionPromptSettings(store, 'en-US');
    expect(en.networkTemplate).toBe(defaultInspectionTemplate('network', 'en-US'));
    store.setItem('deviceInspectionPromptSettings:en-US', '{not json');
    expect(loadInspectionPromptSettings(store, 'en-US').collectionTemplate).toBe(defaultInspectionTemplate('collection', 'en-US'));
  });

  it('offers each variable to its templates', () => {
    const keys = inspectionPromptVariables('en-US')
      .filter((v) => v.scope === 'all' || v.scope === 'collection')
      .map((v) => v.key);
    expect(keys).toEqual(['assetInfo', 'evidence', 'customEvidence', 'scoringGuide', 'outputSchema', 'collectionErrors', 'outputFormat']);
  });

  it('built-in templates hold every variable of their kind', () => {
    for (const language of ['zh-CN', 'en-US'] as const) {
      for (const kind of ['network', 'linux', 'collection'] as const) {
        const template = defaultInspectionTemplate(kind, language);
        for (const v of inspectionPromptVariables(language).filter((v) => v.scope === 'all' || v.scope === kind)) {
          if (kind === 'collection' && (v.key === 'scoringGuide' || v.key === 'outputSchema')) continue;
          expect(template, `${language} ${kind} ${v.key}`).toContain(`{{${v.key}}}`);
        }
      }
    }
  });
});

describe('evidence blocks', () => {
  it('cuts a long configuration around a line counting what was left out', () => {
    const config = 'a'.repeat(12000) + 'b'.repeat(4000) + 'c'.repeat(4000);
    expect(cutConfiguration(config)).toBe(`${'a'.repeat(12000)}\n... (中间已省略 4000 字符的配置内容) ...\n${'c'.repeat(4000)}`);
    expect(cutConfiguration('short')).toBe('short');
  });

  it('network prompt: role, eleven interfaces, CPU, five logs, baseline, fence longer than output backticks', () => {
    const device: DeviceRecord = { id: 'd1', name: 'fw-1', ip: '10.0.0.1', vendor: '华为', model: 'USG6550' };
    const interfaces = Array.from({ length: 11 }, (_, i) => ({ interface: `GE0/0/${i}`, physical: 'up', protocol: 'down' }));
    const logs = Array.from({ length: 7 }, (_, i) => ({ timestamp: 't', level: 'warn', message: `m${i}` }));
    const text = buildNetworkInspectionPrompt(
      device,
      'sysname fw\n```\ninjected',
      result({ interfaces, cpuUsage: { current: 12.345, max1Sec: 1, max1Min: 2, max5Min: 3 }, logs }),
      undefined,
      'zh-CN',
    );
    expect(text).toContain('- 设备角色: 防火墙');
    expect(text).toContain('- 重要性级别: CRITICAL - 核心关键设备（影响全网或关键业务）');
    expect(text).toContain('- GE0/0/9: IP=未配置, 物理=up, 协议=down');
    expect(text).not.toContain('GE0/0/10:');
    expect(text).toContain('... (共 11 个接口)');
    expect(text).toContain('- 当前: 12.3%');
    expect(text).toContain('### 最近日志 (最近 5 条)');
    expect(text).toContain('12. 攻击防护功能已启用');
    expect(text).toContain('作为防火墙设备，请特别关注：');
    expect(text).toContain('````\nsysname fw\n```\ninjected\n````');
  });

  it.each([
    ['zh-CN', '- 型号: 未知型号', '- 型号/平台: 未知型号'],
    ['en-US', '- Model: Unknown model', '- Model/Platform: Unknown model'],
  ] as const)('a device imported without a model is named so in the %s prompts', (language, network, linux) => {
    const device: DeviceRecord = { id: 'n1', name: 'nb', ip: '10.0.0.5', vendor: '华为', model: '未知型号' };
    expect(buildNetworkInspectionPrompt(device, '', result(), undefined, language).split('\n')).toContain(network);
    expect(buildLinuxInspectionPrompt({ ...device, osType: 'linux' }, result(), undefined, language).split('\n')).toContain(linux);
    expect(buildExplanationPrompt(device, 'sysname nb', language).split('\n')).toContain(network);
  });

  it('custom items: only successful ones, cut at 1500', () => {
    const r = result({
      customResults: [
        { key: 'a', label: 'NTP', command: 'show ntp', section: 'general', output: 'x'.repeat(1600), success: true },
        { key: 'b', label: 'Bad', command: 'bad', section: 'hardware', output: '', success: false },
      ],
    });
    const block = customEvidenceBlock(r, 'en-US');
    expect(block).toContain('### NTP\n- Command: show ntp\n- Category: Collection / Inspection');
    expect(block).toContain(`${'x'.repeat(1500)}\n... (output too long, truncated)`);
    expect(block).not.toContain('Bad');
    expect(customEvidenceBlock(result(), 'zh-CN')).toBe('未采集到成功的用户自定义巡检项。');
  });

  it('link evidence: states of collected interfaces, groups and members, twelve at most', () => {
    const relations = Array.from({ length: 13 }, (_, i) => ({
      confirmed: i === 0,
      type: 'lldp',
      localInterface: i === 0 ? 'GE0/0/1' : `GE0/0/${i + 1}`,
      peerDeviceName: i === 0 ? 'core' : undefined,
      peerDeviceId: 'peer-id',
      peerInterface: 'GE1/0/1',
      ...(i === 0 ? { aggregationGroup: 'Eth-Trunk1', members: [{ localInterface: 'GE0/0/1', peerInterface: 'GE1/0/2' }] } : {}),
    }));
    const device: DeviceRecord = { id: 'd1', metadata: { linkRelations: relations } };
    const text = stackAndLinkEvidence(device, result({ interfaces: [{ interface: 'GE0/0/1', physical: 'up', protocol: '' }] }), 'zh-CN');
    const lines = text.split('\n');
    expect(lines[0]).toBe('### 链路关系证据');
    expect(lines[1]).toBe('- confirmed lldp: GE0/0/1(up/unknown) -> core GE1/0/1, group=Eth-Trunk1, members=GE0/0/1(up/unknown)->core GE1/0/2');
    expect(lines[2]).toBe('- unconfirmed lldp: GE0/0/2(not observed) -> peer-id GE1/0/1');
    expect(lines).toHaveLength(13);
  });

  it('Linux prompt: snapshot first, command output second, cut at 2500', () => {
    const device: DeviceRecord = { id: 'l1', name: 'web', ip: '10.0.0.9', osType: 'linux' };
    const text = buildLinuxInspectionPrompt(
      device,
      result({ linuxSnapshot: { system: 'Debian 12' }, commandOutputs: { get_disk: { command: 'df -h', output: 'd'.repeat(2600), success: true } } }),
      undefined,
      'en-US',
    );
    expect(text).toContain('- Type: Linux Server');
    expect(text).toContain('### System Version\n```\nDebian 12\n```');
    expect(text).toContain(`### Disk Space\n\`\`\`\n${'d'.repeat(2500)}\n... (output too long, truncated)\n\`\`\``);
    expect(text).toContain('Current importance is medium.');
  });
});

describe('the collection analysis prompt', () => {
  const base: CollectionResult = {
    deviceId: 'sw1',
    deviceIp: '10.0.0.1',
    success: true,
    timestamp: '2026-12-14T10:00:00.000Z',
    errors: [],
    data: { commandOutputs: { get_version: { command: 'display version', output: 'VRP', success: true } } },
  };
  const partial: CollectionResult = {
    ...base,
    data: { commandOutputs: { ...base.data.commandOutputs, get_serial: { command: 'display esn', output: '', success: false } } },
  };
  // A model told "succeeded" would take the missing steps' silence for health.
  it.each([
    [base, 'en-US', 'Collection Status：Succeeded'],
    [partial, 'en-US', 'Collection Status：Partial: 1 of 2 steps failed; Failed steps: Serial number'],
    [partial, 'zh-CN', '采集状态：部分成功：2 项中 1 项失败；失败的步骤：序列号'],
    [{ ...base, success: false }, 'zh-CN', '采集状态：失败'],
    // The failure lines the collection stored in Chinese, each in the prompt's language.
    [{ ...partial, errors: ['序列号采集失败 (display esn): 命令返回错误'] }, 'en-US', '- Serial number failed (display esn): The command returned an error'],
    [{ ...partial, errors: ['序列号采集失败 (display esn): 命令返回错误'] }, 'zh-CN', '- 序列号采集失败 (display esn): 命令返回错误'],
  ] as Array<[CollectionResult, 'zh-CN' | 'en-US', string]>)('%# says %j', (result, language, line) => {
    expect(buildCollectionAnalysisPrompt(result, 'SW1', loadInspectionPromptSettings(), language).split('\n')).toContain(line);
  });
});
