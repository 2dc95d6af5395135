import { describe, expect, it } from 'vitest';
import { collectionErrorLine, collectionLine, isCollectionErrorLine, partialCollectionLine, splitStoredLines } from './collectionErrorLines';
import { collectionErrorsZh } from '../locales/collectionErrors';
import { onlyEnglishLoaded } from '../shell/oneLanguage.testing';

// The failure lines a collection stores, as ui/collection/engine.ts words them, with what English shows and, where
// it differs from the stored line (a core cause in English), what Chinese shows.
const LINES: Array<[string, string, string?]> = [
  ['版本信息采集失败 (display version): 未知错误', 'Version failed (display version): Unknown error'],
  ['内存使用率采集失败 (display memory): 命令不支持或返回错误', 'Memory usage failed (display memory): The command is not supported or returned an error'],
  ['ARP 表采集失败 (display arp): 命令返回错误', 'ARP table failed (display arp): The command returned an error'],
  [
    '接口信息采集失败 (display interface brief): 无法连接到 10.0.0.1:22（连接被拒绝，请检查 SSH 服务是否开启、SSH 端口 22 是否正确）',
    'Interfaces failed (display interface brief): Cannot connect to 10.0.0.1:22: the connection was refused. Check that SSH is enabled and that port 22 is right.',
  ],
  [
    '日志信息采集失败 (journalctl -p err -n 50): Command exited with status 1',
    'Logs failed (journalctl -p err -n 50): The command exited with status 1.',
    '日志信息采集失败 (journalctl -p err -n 50): 命令以状态 1 退出',
  ],
  ['设备配置采集异常 (display current-configuration): timeout', 'Configuration broke off (display current-configuration): timeout'],
  [
    '设备配置输出不完整 (display current-configuration): 设备输出在结束前中断，未保存不完整的配置',
    'Configuration output incomplete (display current-configuration): The device output broke off before its end; the incomplete configuration was not saved',
  ],
  [
    '路由表输出不完整 (display ip routing-table): 设备输出在结束前中断，未采用不完整的末行',
    'Routing table output incomplete (display ip routing-table): The device output broke off before its end; the unfinished last line was left out',
  ],
  ['光衰/光功率采集异常: boom', 'Optical power broke off: boom'],
  ['自定义项 "ntp" 采集异常: boom', 'Custom item "ntp" broke off: boom'],
  ['自定义项 "ntp" 采集失败: 命令返回错误', 'Custom item "ntp" failed: The command returned an error'],
  // A Linux server's custom item names its failure as a step, with the command.
  ['自定义项 "ntp" 采集失败 (chronyc tracking): 未知错误', 'Custom item "ntp" failed (chronyc tracking): Unknown error'],
  ['自定义项 "时间同步" 采集异常 (chronyc tracking): boom', 'Custom item "时间同步" broke off (chronyc tracking): boom'],
  [
    '连接设备失败，已停止该设备的采集: Failed to connect to 10.0.0.1:2222: Connection refused',
    'Cannot connect to the device; its collection stopped: Cannot connect to 10.0.0.1:2222: the connection was refused (nothing listens on the port).',
    '连接设备失败，已停止该设备的采集: 无法连接到 10.0.0.1:2222（连接被拒绝，端口上没有服务）',
  ],
  [
    '采集过程异常: Telnet 登录超时：未等到设备提示符（请检查登录提示与登录凭据）',
    'The collection broke off: Telnet sign-in timed out: the device prompt never came. Check the login prompts and credentials.',
  ],
  // Lines an earlier release stored as bare text, their core cause (which the core words in English) in the Chinese
  // wording the window showed: the cause is read back by that wording.
  [
    '连接设备失败，已停止该设备的采集: 无法连接到 10.0.0.1:2222（连接被拒绝，端口上没有服务）',
    'Cannot connect to the device; its collection stopped: Cannot connect to 10.0.0.1:2222: the connection was refused (nothing listens on the port).',
  ],
  ['日志信息采集失败 (journalctl -p err -n 50): 命令以状态 1 退出', 'Logs failed (journalctl -p err -n 50): The command exited with status 1.'],
  ['采集过程异常: 无法连接到 192.0.2.7:23（连接超时或网络不可达）', 'The collection broke off: Cannot connect to 192.0.2.7:23: timed out or unreachable.'],
  ['设备未配置可用采集通道，请先配置 SSH、Telnet 或 SNMP 连接信息', 'The device has no collection channel: set up its SSH, Telnet or SNMP connection first'],
  ['磁盘空间采集失败 (df -h): 未知错误', 'Disk space failed (df -h): Unknown error'],
  ['a line of another shape', 'a line of another shape'],
  // The one-click line of a collection with failed steps.
  ['部分成功：17 项中 8 项失败（序列号、堆叠状态、光衰/光功率）', 'Partial: 8 of 17 steps failed (Serial number, Stack state, Optical power)'],
  // The SNMP collection's lines: a group's failure with its cause, a table cut at its bound, the time limit.
  [
    '接口信息采集失败: Timeout: no response from 127.0.0.1:161 within 5 s',
    'The interface table could not be read: 127.0.0.1:161 did not answer the SNMP request within 5 s.',
    '接口信息采集失败: 127.0.0.1:161 在 5 秒内没有回应 SNMP 请求',
  ],
  [
    '接口表只读取了前 16384 行，设备上还有更多行（每张表最多读取 16384 行）',
    'Only the first 16384 rows of the interface table were read; the device has more (at most 16384 rows are read per table).',
  ],
  [
    'SNMP 采集达到 60 秒的总时限，未读取：接口计数、处理器负载、存储表',
    'The SNMP collection reached its 60 s time limit; not read: interface counters, processor load, storage table.',
  ],
];

describe('stored collection failure lines in the interface language', () => {
  it.each(LINES)('%s', (stored, english, chinese) => {
    expect(collectionErrorLine(stored, 'en-US')).toBe(english);
    expect(collectionErrorLine(stored, 'zh-CN')).toBe(chinese ?? stored);
  });
});

// Failure lines joined by "；" as a device action or an inspection quotes them, and the lines they are read as: a
// reason is the device's or the core's own text, so its own "；" joins no lines.
describe('joined failure lines are cut only where a line starts', () => {
  const VERSION = '版本信息采集失败 (display version)';
  const ARP = 'ARP 表采集失败 (display arp): 命令返回错误';
  const REFUSED = '无法连接到 10.0.0.1:2222（连接被拒绝，端口上没有服务）';
  it.each([
    ['one line', `${VERSION}: 未知错误`, [`${VERSION}: 未知错误`]],
    ['two lines', `${VERSION}: 未知错误；${ARP}`, [`${VERSION}: 未知错误`, ARP]],
    ['a reason holding "；"', `${VERSION}: % Unrecognized command；found at '^'`, [`${VERSION}: % Unrecognized command；found at '^'`]],
    ['a reason holding "；" before the next line', `${VERSION}: a；b；${ARP}`, [`${VERSION}: a；b`, ARP]],
    ['a reason ending in "；"', `${VERSION}: a；`, [`${VERSION}: a；`]],
    ['a quoted line (after a subject)', `d1: ${VERSION}: a；b；d2: ${ARP}`, [`d1: ${VERSION}: a；b`, `d2: ${ARP}`]],
    ['an unreachable device whose cause holds "；"', '连接设备失败，已停止该设备的采集: x；y', ['连接设备失败，已停止该设备的采集: x；y']],
    ['texts that are no failure lines', '甲；乙', ['甲', '乙']],
    ['a partial line, whose steps end it', `部分成功：17 项中 1 项失败（序列号）；其他`, ['部分成功：17 项中 1 项失败（序列号）', '其他']],
    // A fixed or core reason is read whole, so what follows it is another text (here another device's).
    ['a fixed reason, then another device’s text', `d1: ${VERSION}: 未知错误；d2: ${REFUSED}`, [`d1: ${VERSION}: 未知错误`, `d2: ${REFUSED}`]],
    [
      'a core reason, then another device’s text',
      `d1: 连接设备失败，已停止该设备的采集: ${REFUSED}；d2: boom`,
      [`d1: 连接设备失败，已停止该设备的采集: ${REFUSED}`, 'd2: boom'],
    ],
  ])('%s', (_name, joined, lines) => {
    expect(splitStoredLines(joined)).toEqual(lines);
  });

  // A free reason is the device's own words and may hold "；" and "d2: " alike: only the devices whose texts an action
  // joined (their ids and names) tell where the next device's text starts. Its own "；" stays with it.
  it.each([
    ['a free reason, then another device’s text', ['d1', 'd2'], `d1: ${VERSION}: boom；d2: bang`, [`d1: ${VERSION}: boom`, 'd2: bang']],
    [
      'a free reason holding "；", then another device’s line',
      ['d1', 'd2'],
      `d1: ${VERSION}: a；b；d2: ${VERSION}: c`,
      [`d1: ${VERSION}: a；b`, `d2: ${VERSION}: c`],
    ],
    ['devices by name, one holding ": "', ['core: a', 'edge'], `core: a: ${VERSION}: x；edge: y；z`, [`core: a: ${VERSION}: x`, 'edge: y', 'z']],
    ['a reason naming a device not acted on', ['d1'], `d1: ${VERSION}: boom；d2: bang`, [`d1: ${VERSION}: boom；d2: bang`]],
    ['a reason quoting a known id without ": "', ['d1', 'd2'], `d1: ${VERSION}: boom；d2 is down`, [`d1: ${VERSION}: boom；d2 is down`]],
  ])('%s', (_name, subjects, joined, lines) => {
    expect(splitStoredLines(joined, { subjects: new Set(subjects) })).toEqual(lines);
  });
});

describe('in a session started in English (only its texts loaded)', () => {
  onlyEnglishLoaded();
  it.each([
    [
      'a failed step with a fixed reason',
      () => collectionLine('stepFailed', { step: '版本信息', command: 'display version', reason: collectionErrorsZh.unknownError }),
      '版本信息采集失败 (display version): 未知错误',
      'Version failed (display version): Unknown error',
    ],
    [
      'a cut step',
      () => collectionLine('stepCut', { step: '设备配置', command: 'display current-configuration', reason: collectionErrorsZh.configCutShort }),
      '设备配置输出不完整 (display current-configuration): 设备输出在结束前中断，未保存不完整的配置',
      'Configuration output incomplete (display current-configuration): The device output broke off before its end; the incomplete configuration was not saved',
    ],
    [
      'an unreachable device with the core’s line (which the core words in English)',
      () =>
        collectionLine('unreachable', {
          reason: { text: 'Failed to connect to 10.0.0.1:2222: Connection refused', kind: 'refused', params: { address: '10.0.0.1', port: '2222' } },
        }),
      '连接设备失败，已停止该设备的采集: 无法连接到 10.0.0.1:2222（连接被拒绝，端口上没有服务）',
      'Cannot connect to the device; its collection stopped: Cannot connect to 10.0.0.1:2222: the connection was refused (nothing listens on the port).',
    ],
    [
      'the one-click line of a partial collection',
      () => partialCollectionLine(17, 8, ['序列号', '堆叠状态']),
      '部分成功：17 项中 8 项失败（序列号、堆叠状态）',
      'Partial: 8 of 17 steps failed (Serial number, Stack state)',
    ],
  ])('stores %s in Chinese and reads it back in English', (_name, make, stored, english) => {
    // Made in the test, once only English is loaded.
    const line = make();
    expect(typeof line === 'string' ? line : line.text).toBe(stored);
    expect(isCollectionErrorLine(stored)).toBe(true);
    expect(collectionErrorLine(line)).toBe(english);
  });

  it.each([
    ['a failed step', '版本信息采集失败 (display version): 未知错误', 'Version failed (display version): Unknown error'],
    ['a partial collection', '部分成功：17 项中 8 项失败（序列号、堆叠状态）', 'Partial: 8 of 17 steps failed (Serial number, Stack state)'],
    [
      'an unreachable device whose cause the core words in English',
      '连接设备失败，已停止该设备的采集: 无法连接到 10.0.0.1:2222（连接被拒绝，端口上没有服务）',
      'Cannot connect to the device; its collection stopped: Cannot connect to 10.0.0.1:2222: the connection was refused (nothing listens on the port).',
    ],
  ])('reads %s an earlier release kept as bare Chinese text', (_name, stored, english) => {
    expect(collectionErrorLine(stored)).toBe(english);
  });

  it.each(['noChannel', 'returnedError', 'unknownError', 'unsupported', 'cutShort', 'configCutShort'] as const)('words the fixed reason %s', (key) => {
    const shown = collectionErrorLine(collectionErrorsZh[key]);
    expect(shown).not.toBe(collectionErrorsZh[key]);
    expect(shown).not.toMatch(/\p{Script=Han}/u);
  });
});
