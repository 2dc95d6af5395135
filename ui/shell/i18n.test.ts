import { describe, expect, it } from 'vitest';
import { storedValueLabel } from './i18n';

describe('stored values shown through labels', () => {
  it.each([
    ['devices.types', '交换机', 'en-US', 'Switch'],
    ['devices.types', 'switch', 'zh-CN', '交换机'],
    ['devices.types', ' Linux Server ', 'zh-CN', 'Linux 服务器'],
    ['devices.types', 'Web 类资产', 'en-US', 'Web Asset'],
    ['devices.types', '核心交换机', 'en-US', 'Core Switch'],
    ['devices.types', 'ROUTER', 'zh-CN', '路由器'],
    ['devices.types', 'spine-role', 'en-US', 'spine-role'],
    ['devices.types', '', 'en-US', ''],
    ['topology.layers.builtIn', '核心层 / 出口区', 'en-US', 'Core / Egress'],
    ['topology.layers.builtIn', 'access', 'zh-CN', '接入层'],
    ['topology.layers.builtIn', 'Services / Servers / Endpoints', 'zh-CN', '业务 / 服务器 / 终端层'],
    ['topology.layers.builtIn', '实验区', 'en-US', '实验区'],
  ] as const)('%s %j in %s reads %j', (group, value, language, shown) => {
    expect(storedValueLabel(group, value, language)).toBe(shown);
  });

  it('every type the interface stores by itself has an English label', () => {
    // The inferred categories, the defaults of Linux and web assets, and the form's suggested roles.
    for (const stored of ['交换机', '防火墙', '路由器', '无线控制器', '负载均衡器', '其他', 'Linux 服务器', 'Web 类资产', '接入交换机', '汇聚交换机']) {
      expect(storedValueLabel('devices.types', stored, 'en-US'), stored).toMatch(/^[A-Za-z][A-Za-z ]+$/);
    }
  });
});
