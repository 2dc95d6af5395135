import { describe, expect, it } from 'vitest';
import { jsonNestingDepth, parseBoundedJson } from '../shell/boundedJson';
import { assetKindOf, interfaceVendorOf, isJuniperModel, isLinuxDevice, isMisfiledJuniperDevice, normalizeVendor, vendorLabel } from './vendors';

describe('vendor families', () => {
  it.each([
    ['华为', 'en-US', 'Huawei'],
    ['思科', 'en-US', 'Cisco'],
    ['锐捷', 'en-US', 'Ruijie'],
    ['其他', 'en-US', 'Other'],
    ['华为', 'zh-CN', '华为'],
    ['Linux', 'zh-CN', 'Linux'],
    ['Fortinet', 'en-US', 'Fortinet'],
    [undefined, 'en-US', '—'],
    ['  ', 'zh-CN', '—'],
  ] as const)('the stored vendor %j reads %j in %s', (stored, language, shown) => {
    expect(vendorLabel(stored, language)).toBe(shown);
  });

  it('normalises vendor texts by the first matching rule', () => {
    const cases: Array<[unknown, string]> = [
      [undefined, '其他'],
      ['   ', '其他'],
      ['华为', '华为'],
      ['HUAWEI Technologies', '华为'],
      ['思科', '思科'],
      ['Cisco Systems', '思科'],
      ['h3c', 'H3C'],
      [' H3C ', 'H3C'],
      ['H3C Technologies', '其他'],
      ['Ruijie Networks', '锐捷'],
      ['arista', 'Arista'],
      ['Juniper Networks', 'Juniper'],
      ['JUNOS', 'Juniper'],
      ['junipers', '其他'],
      ['SUSE Linux', 'Linux'],
      ['suse', 'Linux'],
      ['Ubuntu 22.04', 'Linux'],
      ['Red Hat', 'Linux'],
      ['物理服务器', 'Linux'],
      ['linuxbox', '其他'],
      ['Fortinet', '其他'],
      // Nokia as a record, an import, a NetBox manufacturer or a sysDescr names it; SR Linux is no Linux server.
      ['Nokia', 'Nokia'],
      // Alcatel-Lucent names Nokia's service routers and Alcatel-Lucent Enterprise's OmniSwitch alike: alone it says
      // neither, beside a service router's words it is Nokia, beside the other maker's never.
      ['Alcatel-Lucent', '其他'],
      ['Alcatel-Lucent 7750 SR-12', 'Nokia'],
      ['Alcatel-Lucent 7450 ESS-7', 'Nokia'],
      ['alcatel lucent 7950 XRS-20', 'Nokia'],
      ['TiMOS-B-13.0.R4 both/hops ALCATEL-LUCENT SR 7750 Copyright (c) 2000-2015 Alcatel-Lucent.', 'Nokia'],
      ['Alcatel-Lucent Enterprise', '其他'],
      ['Alcatel-Lucent Enterprise OS6860E-48 8.5.255.R02 GA, March 30, 2018.', '其他'],
      ['Alcatel-Lucent OS6850-24 6.4.4.R01 GA', '其他'],
      ['Alcatel-Lucent OmniSwitch 6900-X20', '其他'],
      ['ALE OmniSwitch SR 7750', '其他'],
      ['SR OS', 'Nokia'],
      ['SROS', 'Nokia'],
      ['SR Linux', 'Nokia'],
      ['TiMOS-C-23.10.R1 cpm/hops64 Nokia 7750 SR Copyright (c) 2000-2023 Nokia.', 'Nokia'],
      ['SRLinux-v23.10.1-218-ga3fc1bea5a 7220 IXR-D2L', 'Nokia'],
    ];
    for (const [text, family] of cases) expect(normalizeVendor(text), String(text)).toBe(family);
    // The vendor the interface-name reader reads a device's names as: none for a server or an unknown maker.
    const readers: Array<[string, string | undefined]> = [
      ['Nokia', 'nokia'],
      ['SRLinux-v23.10.1 7220 IXR-D2L', 'nokia'],
      ['Huawei Technologies', 'huawei'],
      ['Juniper Networks', 'juniper'],
      ['Ubuntu Linux', undefined],
      ['Alcatel-Lucent Enterprise OS6860E-48', undefined],
      ['Fortinet', undefined],
    ];
    for (const [text, vendor] of readers) expect(interfaceVendorOf(text), text).toBe(vendor);
  });

  it('recognises Linux devices and Juniper models', () => {
    const linux: Array<[Record<string, unknown>, boolean]> = [
      [{ osType: 'linux' }, true],
      [{ assetKind: 'linux' }, true],
      [{ deviceType: 'Linux 服务器' }, true],
      [{ vendor: '其他', model: 'CentOS 7' }, true],
      [{ model: 'suse' }, false],
      [{ vendor: '华为', model: 'S5735' }, false],
      [{ vendor: 'Nokia', model: '7220 IXR-D2L', deviceType: 'SR Linux' }, false],
      [{ vendor: 'SR Linux' }, false],
    ];
    for (const [record, expected] of linux) expect(isLinuxDevice(record), JSON.stringify(record)).toBe(expected);

    const models: Array<[string, boolean]> = [
      ['EX4300-48T', true],
      ['mx204', true],
      ['QFX-5100', true],
      ['SRX', false],
      ['EXTREME', false],
      ['S5700', false],
    ];
    for (const [model, expected] of models) expect(isJuniperModel(model), model).toBe(expected);
    expect(isMisfiledJuniperDevice({ vendor: '其他', model: 'MX204' })).toBe(true);
    expect(isMisfiledJuniperDevice({ vendor: 'Other', model: 'MX204' })).toBe(false);
    expect(assetKindOf({ osType: 'linux' })).toBe('linux');
    expect(assetKindOf({})).toBe('network');
    expect(assetKindOf({ assetKind: 'web', osType: 'linux' })).toBe('web');
  });
});

describe('bounded JSON', () => {
  it('measures nesting outside strings and refuses deep texts', () => {
    expect(jsonNestingDepth('{"a":"[[[[","b":[{}]}')).toBe(3);
    expect(jsonNestingDepth('"\\"[["')).toBe(0);
    expect(parseBoundedJson('[[1]]', 2)).toEqual([[1]]);
    expect(() => parseBoundedJson('[[[1]]]', 2)).toThrow(/deeper/);
  });
});
