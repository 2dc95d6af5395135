// The lines a collection keeps with its result when a step fails (ui/collection/engine.ts writes them in Chinese,
// ui/devices/collectionErrorLines.ts shows them in the interface language), and the names of the steps they start with.

import { storedValueTexts } from './storedValues';

export const collectionErrorsZh = {
  stepFailed: '{{step}}采集失败 ({{command}}): {{reason}}',
  stepThrew: '{{step}}采集异常 ({{command}}): {{reason}}',
  stepCut: '{{step}}输出不完整 ({{command}}): {{reason}}',
  stepThrewPlain: '{{step}}采集异常: {{reason}}',
  customThrew: '自定义项 "{{name}}" 采集异常: {{reason}}',
  customFailed: '自定义项 "{{name}}" 采集失败: {{reason}}',
  unreachable: '连接设备失败，已停止该设备的采集: {{reason}}',
  runThrew: '采集过程异常: {{reason}}',
  noChannel: '设备未配置可用采集通道，请先配置 SSH、Telnet 或 SNMP 连接信息',
  returnedError: '命令返回错误',
  unknownError: '未知错误',
  unsupported: '命令不支持或返回错误',
  cutShort: '设备输出在结束前中断，未采用不完整的末行',
  configCutShort: '设备输出在结束前中断，未保存不完整的配置',
  partial: '部分成功：{{total}} 项中 {{failed}} 项失败（{{steps}}）',
  partialCount: '部分成功：{{total}} 项中 {{failed}} 项失败',
  failedSteps: '失败的步骤：{{steps}}',
  stepJoiner: '、',
  // The step a Linux collection names a custom item's failure by.
  customStep: '自定义项 "{{name}}" ',
  steps: storedValueTexts['zh-CN'].collection.errorLines.steps,
};
