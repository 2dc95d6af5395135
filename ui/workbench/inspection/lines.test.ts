import { describe, expect, it } from 'vitest';
import { inspectionLineText } from './lines';
import { storedTextIn } from '../analyzers/wording';
import { onlyEnglishLoaded } from '../../shell/oneLanguage.testing';

const REFUSED_EN = 'Cannot connect to 127.0.0.1:40000: the connection was refused (nothing listens on the port).';
const REFUSED_ZH = '无法连接到 127.0.0.1:40000（连接被拒绝，端口上没有服务）';

// Lines a background inspection stored (a failed task's error, as the runtime keeps it), with what English shows and,
// where it differs from the stored line, what Chinese shows.
const LINES: Array<[name: string, stored: string, english: string, chinese?: string]> = [
  [
    'no evidence from a device whose port refused',
    `设备采集未返回可用证据: 连接设备失败，已停止该设备的采集: ${REFUSED_ZH}`,
    `The device collection returned no usable evidence: Cannot connect to the device; its collection stopped: ${REFUSED_EN}`,
  ],
  [
    'no evidence from two failed steps',
    '设备采集未返回可用证据: 版本信息采集失败 (display version): 未知错误；ARP 表采集失败 (display arp): 命令返回错误',
    'The device collection returned no usable evidence: Version failed (display version): Unknown error; ARP table failed (display arp): The command returned an error',
  ],
  [
    'no evidence from a step whose device text holds "；", then another step',
    "设备采集未返回可用证据: 版本信息采集失败 (display version): % Unrecognized command；found at '^'；ARP 表采集失败 (display arp): 命令返回错误",
    "The device collection returned no usable evidence: Version failed (display version): % Unrecognized command；found at '^'; ARP table failed (display arp): The command returned an error",
  ],
  [
    'no evidence and no line',
    '设备采集未返回可用证据: 设备不可达或采集命令均未成功',
    'The device collection returned no usable evidence: the device is unreachable or every collection command failed',
  ],
  [
    'a collection that threw, worded in Chinese when stored',
    '采集设备信息失败: 无法连接到 10.0.0.1:22（连接被拒绝，请检查 SSH 服务是否开启、SSH 端口 22 是否正确）',
    'Collecting the device information failed: Cannot connect to 10.0.0.1:22: the connection was refused. Check that SSH is enabled and that port 22 is right.',
  ],
  [
    'a collection that threw, worded in English when stored',
    `采集设备信息失败: ${REFUSED_EN}`,
    `Collecting the device information failed: ${REFUSED_EN}`,
    `采集设备信息失败: ${REFUSED_ZH}`,
  ],
  ['a cancelled task', '巡检任务已取消', 'Inspection task cancelled'],
  ['a text of no template', 'something else', 'something else'],
];

describe('a background inspection’s stored lines with what they quote', () => {
  it.each(LINES)('%s', (_name, stored, english, chinese) => {
    expect(inspectionLineText(stored, 'en-US')).toBe(english);
    expect(inspectionLineText(stored, 'zh-CN')).toBe(chinese ?? stored);
  });

  describe('in a session started in English (only its texts loaded)', () => {
    onlyEnglishLoaded();
    it.each(LINES)('%s, shown and quoted as a device action’s failure', (_name, stored, english) => {
      expect(inspectionLineText(stored)).toBe(english);
      // A health inspection action quotes the task's line under the device, each device's joined by "；".
      expect(storedTextIn('en', `d1: ${stored}`)).toBe(`d1: ${english}`);
      expect(storedTextIn('en', `d1: ${stored}；d2: ${stored}`)).toBe(`d1: ${english}; d2: ${english}`);
    });

    // A line whose quoted reason is a fixed text ends there: the next device's text (here one the window worded in
    // English when it stored it) is not read as part of the reason.
    it.each([
      ['a collection line', '版本信息采集失败 (display version): 未知错误', 'Version failed (display version): Unknown error'],
      [
        'an inspection quoting it',
        '设备采集未返回可用证据: 版本信息采集失败 (display version): 未知错误',
        'The device collection returned no usable evidence: Version failed (display version): Unknown error',
      ],
    ])('%s with a fixed reason, then another device’s text', (_name, stored, english) => {
      expect(storedTextIn('en', `d1: ${stored}；d2: ${REFUSED_EN}`)).toBe(`d1: ${english}; d2: ${REFUSED_EN}`);
    });

    // A free reason is the device's own words, "；" and all: the devices the run acted on (by id or by name) tell
    // where the next device's text starts, the words of a device it did not act on stay with the reason.
    const ACTED_ON = [
      { id: 'd1', name: 'edge-1', deviceType: '交换机', site: '' },
      { id: 'd2', name: 'edge-2', deviceType: '交换机', site: '' },
    ];
    const FREE = "版本信息采集失败 (display version): % Unrecognized command；found at '^'";
    const FREE_EN = "Version failed (display version): % Unrecognized command；found at '^'";
    it.each([
      ['a collection line, then a device’s own text, by id', `d1: ${FREE}；d2: bang`, `d1: ${FREE_EN}; d2: bang`],
      ['a collection line, then a device’s own text, by name', `edge-1: ${FREE}；edge-2: bang`, `edge-1: ${FREE_EN}; edge-2: bang`],
      [
        'an inspection quoting it, then a device’s own text',
        `d1: 设备采集未返回可用证据: ${FREE}；d2: bang；boom`,
        `d1: The device collection returned no usable evidence: ${FREE_EN}; d2: bang; boom`,
      ],
      ['a device not acted on, named in the reason', `d1: ${FREE}；d3: bang`, `d1: ${FREE_EN}；d3: bang`],
    ])('%s', (_name, stored, english) => {
      expect(storedTextIn('en', stored, ACTED_ON)).toBe(english);
    });
  });
});
