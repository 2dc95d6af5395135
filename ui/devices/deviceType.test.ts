import { describe, expect, it } from 'vitest';
import { deviceTypeOf, withoutPowerSupplySuffix } from './deviceType';
import type { DeviceRecord } from './deviceStore';

describe("a device's one type", () => {
  it.each<[string, Partial<DeviceRecord>, string]>([
    ['the stored type wins', { deviceType: '核心交换机', vendor: '华为', model: 'USG6330' }, '核心交换机'],
    ['a blank stored type is none', { deviceType: '  ', vendor: '华为', model: 'USG6330' }, '防火墙'],
    ['a Linux server without a type', { assetKind: 'linux', vendor: '其他' }, 'Linux 服务器'],
    ['an older Linux record, by its system', { osType: 'linux' }, 'Linux 服务器'],
    ['a web asset without a type', { assetKind: 'web' }, 'Web 类资产'],
    ['the NetBox role', { vendor: '华为', model: 'S5735', metadata: { netboxRole: 'Core Switch' } }, 'Core Switch'],
    ['a Huawei switch with an AC supply', { name: 'S5720-28X-SI-AC', vendor: '华为', model: 'S5720-28X-SI-AC' }, '交换机'],
    ['an unknown vendor, the model as name, AC supply: unknown, no controller', { name: 'S5720-28X-SI-AC', vendor: '其他', model: 'S5720-28X-SI-AC' }, '其他'],
    ['a router named by its model with a DC supply', { name: 'AR2220_DC', vendor: '其他', model: '' }, '路由器'],
    ['a Huawei wireless controller model', { vendor: '华为', model: 'AC6605' }, '无线控制器'],
    ['"ac" as a word of the name', { name: 'bj-ac-01', vendor: '其他', model: 'X1' }, '无线控制器'],
    ['a name ending in "-ac" without a model number', { name: 'floor-ac', vendor: '其他' }, '无线控制器'],
    ['a firewall by its name', { name: 'edge-fw-1', vendor: '其他', model: 'X1' }, '防火墙'],
    ['no model, no name words', { name: 'box' }, '其他'],
    ['a Nokia service router', { vendor: 'Nokia', model: '7750 SR-7s' }, '路由器'],
    ['a Nokia data-centre switch', { vendor: 'Nokia', model: '7220 IXR-D2L' }, '交换机'],
    ['a Nokia model number longer than a family', { vendor: 'Nokia', model: '77501' }, '其他'],
  ])('%s', (_, fields, type) => {
    expect(deviceTypeOf({ id: 'd', ...fields } as DeviceRecord)).toBe(type);
  });

  it.each([
    ['S5720-28X-SI-AC', 'S5720-28X-SI'],
    ['CE6850-48S4Q-EI-DC', 'CE6850-48S4Q-EI'],
    ['ar2220_dc', 'ar2220'],
    ['bj-ac', 'bj-ac'],
    ['AC6605', 'AC6605'],
    [' S5735-L24P4X-A ', 'S5735-L24P4X-A'],
  ])('the supply suffix of %j', (text, bare) => {
    expect(withoutPowerSupplySuffix(text)).toBe(bare);
  });
});
