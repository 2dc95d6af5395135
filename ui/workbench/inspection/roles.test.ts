import { describe, expect, it } from 'vitest';
import type { VendorFamily } from '../../devices/vendors';
import { baselineCategoryOf, baselineItemsFor, highestWeightCategory, inferDeviceRole, roleProfileOf } from './roles';

describe('inferDeviceRole', () => {
  it.each([
    ['NetBox role wins', '华为', 'S5735', 'core', '核心汇聚', '核心汇聚'],
    ['Huawei USG is a firewall', '华为', 'USG6550', 'x', undefined, '防火墙'],
    ['Huawei AIR-AC anywhere', 'Huawei', 'XAIR-AC6005', 'x', undefined, '无线控制器'],
    ['an unmatched model stays unknown', '华为', 'Z9', 'office', undefined, '其他'],
    ['an AirEngine access point the rules do not know is no switch', '华为', 'AirEngine5761-11', 'ap-lobby', undefined, '其他'],
    ['no model is other', '华为', '', 'office', undefined, '其他'],
    ['vendor other with an unknown model stays unknown', '其他', 'X1', 'office', undefined, '其他'],
    ['name keyword replaces an unknown model', '其他', 'X1', 'edge-Router-1', undefined, '路由器'],
    ['"ac" inside a word is no role', '其他', 'X1', 'backup-sw', undefined, '其他'],
    ['"ac" as a name token', '其他', 'X1', 'bj-ac-01', undefined, '无线控制器'],
    ['a token ends at digits', '其他', 'X9', 'ac01', undefined, '无线控制器'],
    ['a token ends at a dot or underscore', '其他', 'X9', 'dc1.fw_02', undefined, '防火墙'],
    ['"ar" inside "harbour" is no router', '其他', 'X9', 'harbour-gw', undefined, '其他'],
    ['"lb" as a token', '其他', 'X9', 'web-lb2', undefined, '负载均衡器'],
    ['a long role word inside a token', '其他', 'X9', 'corerouter01', undefined, '路由器'],
    ['a Chinese role word inside the name', '其他', '', '一楼无线控制', undefined, '无线控制器'],
    ['a switch model wins over the name', '华为', 'S5720-28X', 'access-sw2', undefined, '交换机'],
    ['a switch model wins over a role token', '华为', 'S5720-28X', 'bj-fw-01', undefined, '交换机'],
    ['a switch word of the name decides without a model', '其他', '', 'core switch', undefined, '交换机'],
    ['a switch word of the name decides for an unknown model', '华为', 'Z9', '核心交换机-1', undefined, '交换机'],
    ['model type other than switch keeps', 'Cisco', 'ASA5516', 'lab-router', undefined, '防火墙'],
    ['Juniper SRX', 'Juniper', 'SRX-300', 'x', undefined, '防火墙'],
    ['Arista 7280 routes', 'Arista', 'DCS-7280SR', 'x', undefined, '路由器'],
    ['Arista other DCS switches', 'Arista', 'DCS-7050', 'x', undefined, '交换机'],
  ])('%s', (_name, vendor, model, name, role, expected) => {
    expect(inferDeviceRole(vendor, model, name, role)).toBe(expected);
  });
});

describe('baselines', () => {
  it.each<[string, string, string]>([
    ['防火墙', 'firewall', '防火墙'],
    ['WLAN 控制器', 'wlan', '无线控制器'],
    ['核心路由器', 'router first', '路由器'],
    ['Load Balancer', 'load', '负载均衡器'],
    ['POE接入', 'poe', '交换机'],
    ['distribution', 'distribution', '交换机'],
    ['打印机', 'none', '其他'],
  ])('%s is %s', (role, _why, category) => {
    expect(baselineCategoryOf(role)).toBe(category);
  });

  const cases: Array<[string, Parameters<typeof baselineItemsFor>[0], VendorFamily, (items: string[]) => void]> = [
    ['Huawei switch base list', '交换机', '华为', (i) => expect(i).toHaveLength(10)],
    ['Cisco firewall threat detection last', '防火墙', '思科', (i) => expect(i.at(-1)).toBe('威胁检测功能已启用')],
    [
      'H3C router drops NTP and Syslog',
      '路由器',
      'H3C',
      (i) => {
        expect(i).not.toContain('NTP 时间同步已配置');
        expect(i).toContain('路由协议认证已配置');
      },
    ],
    ['Arista firewall empty, no fallback', '防火墙', 'Arista', (i) => expect(i).toEqual([])],
    ['Juniper router uses the other column', '路由器', 'Juniper', (i) => expect(i).toEqual(['Telnet 服务已关闭', 'SSH 版本为 2.0', '管理接口已配置'])],
    ['Linux other', '其他', 'Linux', (i) => expect(i).toEqual(['Telnet 服务已关闭', 'SSH 版本为 2.0', '管理接口已配置'])],
    ['Ruijie other drops SNMP', '其他', '锐捷', (i) => expect(i).not.toContain('SNMP 团体名已配置且非默认值')],
    ['other vendor switch first four', '交换机', '其他', (i) => expect(i).toHaveLength(4)],
  ];
  it.each(cases)('%s', (_name, category, family, check) => check(baselineItemsFor(category, family)));
});

describe('roleProfileOf', () => {
  it.each([
    ['核心交换机', 'critical', 'CPU 使用率'],
    ['Core Router', 'critical', 'CPU 使用率'],
    ['agg-1', 'high', 'CPU 使用率'],
    ['接入', 'medium', '接口状态'],
    ['边界防火墙', 'critical', 'CPU 使用率'],
    ['出口 switch', 'high', '接口状态'],
    ['fw', 'critical', 'CPU 使用率'],
    ['交换机', 'medium', '接口状态'],
    ['路由器', 'medium', '接口状态'],
    ['测试设备', 'low', '接口状态'],
  ])('%s', (role, importance, highest) => {
    const profile = roleProfileOf(role);
    expect(profile.deviceImportance).toBe(importance);
    expect(highestWeightCategory(profile)).toBe(highest);
  });
});
