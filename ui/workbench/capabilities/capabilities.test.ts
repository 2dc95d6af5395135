import { describe, expect, it } from 'vitest';
import { capabilityDecision, capabilityRegistry, lookupCapability, pickCapability, vendorProfileOf } from './index';

describe('capability picker', () => {
  it.each([
    ['定时备份任务状态', 'backup.schedule.read', 'environment'],
    ['立即备份所有配置', 'backup.config.execute', 'environment'],
    ['重新采集核心交换机的配置', 'config.collect.execute', 'environment'],
    ['重新采集核心交换机', 'collection.execute', 'environment'],
    ['现在巡检一下汇聚交换机', 'health.inspect.execute', 'environment'],
    ['比较最新配置和上一版', 'config.version.diff', 'environment'],
    ['审计一下最新配置', 'config.latest.analyze', 'environment'],
    ['核心交换机配置历史', 'config.history.list', 'environment'],
    ['读取配置版本 v20261201', 'config.version.read', 'environment'],
    ['core-sw1 的最新配置', 'config.latest.read', 'environment'],
    ['分析上次采集', 'collection.latest.analyze', 'environment'],
    ['所有采集记录', 'collection.history.list', 'environment'],
    ['最近采集的结果', 'collection.latest.read', 'environment'],
    ['健康报告有什么风险', 'health.report.analyze', 'environment'],
    ['上次巡检', 'health.report.read', 'environment'],
    ['为什么设备告警一直异常', 'alert.list', 'diagnosis'],
    ['告警统计', 'alert.summary', 'environment'],
    ['哪些设备离线了', 'asset.status.read', 'environment'],
    ['core-sw1 是什么型号', 'asset.get', 'environment'],
    ['设备清单', 'asset.list', 'environment'],
    ['看一下拓扑', 'topology.snapshot.read', 'environment'],
    ['查一下 ipam 里的网段', 'ipam.snapshot.read', 'environment'],
    ['设备日志历史', 'log.history.read', 'environment'],
    ['ssh 只读看一下 GE1/0/1', 'terminal.live.read', 'environment'],
  ])('%s picks %s on %s', (query, id, path) => {
    expect(pickCapability(query)).toMatchObject({ capabilityId: id, path, confidence: 1, parameters: {} });
  });

  it.each(['', '   ', '你好', '核心交换机告警异常'])('%j picks nothing', (query) => {
    expect(pickCapability(query)).toBeUndefined();
  });

  it('keeps a capability the main graph chose and refuses an unregistered one', () => {
    expect(pickCapability('随便', 'alert.list')).toMatchObject({ capabilityId: 'alert.list', reasons: ['工作台主图已选择能力'] });
    expect(() => capabilityDecision('device.format', 'x', 'chosenByGraph')).toThrow('Capability not registered: device.format');
  });
});

describe('capability registry', () => {
  it('holds the 25 checked entries, approval exactly on live sources', () => {
    const entries = capabilityRegistry();
    expect(entries).toHaveLength(25);
    for (const entry of entries) expect(entry.approvalRequired).toBe(entry.source === 'live');
    expect(lookupCapability('terminal.live.read')).toMatchObject({ riskLevel: 'R2', adapterMethod: 'SshAdapter.executeRead', analyzerIds: ['interface'] });
    expect(lookupCapability('nope')).toBeUndefined();
  });

  it.each([
    ['config.latest.read', 'ruijie', 'code_path_only', ['仓库当前没有可确认的锐捷真实输出测试样本']],
    ['config.explain', 'huawei', 'verified_by_existing_test', []],
    ['ipam.snapshot.read', 'juniper', 'unsupported', ['IPAM 配置发现尚未支持 Junos 层次化配置']],
    ['collection.latest.read', 'cisco', 'code_path_only', ['接口与 CPU 解析代码存在，但缺少独立 Cisco 输出回归样本']],
    ['topology.snapshot.read', 'h3c', 'verified_by_existing_test', []],
    ['alert.list', 'huawei', 'code_path_only', ['尚未建立按软件版本划分的真实脱敏样本集']],
  ])('%s on %s is %s', (id, vendor, status, gaps) => {
    expect(lookupCapability(id)?.supportedVendors.find((item) => item.vendor === vendor)).toEqual({ vendor, status, gaps });
  });

  it('shows every configuration entry as code path only on Ruijie', () => {
    for (const entry of capabilityRegistry().filter((item) => item.domain === 'config'))
      expect(entry.supportedVendors.find((item) => item.vendor === 'ruijie')?.status).toBe('code_path_only');
  });

  it.each([
    ['HUAWEI', 'huawei'],
    ['新华三', 'h3c'],
    ['rgos', 'ruijie'],
    ['Junos', 'juniper'],
    ['ZTE', 'unknown'],
    ['SR OS', 'nokia'],
    // Alcatel-Lucent alone names Alcatel-Lucent Enterprise's OmniSwitch as well as Nokia's service routers.
    ['Alcatel-Lucent', 'unknown'],
    [undefined, 'unknown'],
  ])('vendor %s is %s', (text, id) => expect(vendorProfileOf(text)).toBe(id));
});
