// Texts of the stored values that name an entry of a known group (a device's type, a built-in topology layer).
// A record may hold such a value in either language, so both languages' texts stay at hand whichever language
// the interface has loaded; the language files take their groups from here.

export const storedValueTexts = {
  'zh-CN': {
    devices: {
      types: {
        switch: '交换机',
        coreSwitch: '核心交换机',
        aggregationSwitch: '汇聚交换机',
        accessSwitch: '接入交换机',
        edgeSwitch: '出口交换机',
        poeSwitch: 'POE交换机',
        router: '路由器',
        coreRouter: '核心路由器',
        edgeRouter: '出口路由器',
        firewall: '防火墙',
        edgeFirewall: '出口防火墙',
        wirelessController: '无线控制器',
        loadBalancer: '负载均衡器',
        server: '服务器',
        linuxServer: 'Linux 服务器',
        webAsset: 'Web 类资产',
        other: '其他',
      },
    },
    topology: {
      layers: {
        builtIn: {
          core: '核心层 / 出口区',
          aggregation: '汇聚层',
          access: '接入层',
          management: '管理区',
          endpoint: '业务 / 服务器 / 终端层',
        },
      },
    },
  },
  'en-US': {
    devices: {
      types: {
        switch: 'Switch',
        coreSwitch: 'Core Switch',
        aggregationSwitch: 'Aggregation Switch',
        accessSwitch: 'Access Switch',
        edgeSwitch: 'Edge Switch',
        poeSwitch: 'PoE Switch',
        router: 'Router',
        coreRouter: 'Core Router',
        edgeRouter: 'Edge Router',
        firewall: 'Firewall',
        edgeFirewall: 'Edge Firewall',
        wirelessController: 'Wireless Controller',
        loadBalancer: 'Load Balancer',
        server: 'Server',
        linuxServer: 'Linux Server',
        webAsset: 'Web Asset',
        other: 'Other',
      },
    },
    topology: {
      layers: {
        builtIn: {
          core: 'Core / Egress',
          aggregation: 'Aggregation',
          access: 'Access',
          management: 'Management',
          endpoint: 'Services / Servers / Endpoints',
        },
      },
    },
  },
};
