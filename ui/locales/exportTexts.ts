// Texts of the files the interface writes out: the export notices, the collection report's file name and the
// device import template's description row.
export const exportTextsZh = {
  done: '导出完成',
  failed: '导出失败',
  downloadStarted: '已开始下载：{{name}}',
  savedTo: '已保存到：{{path}}',
  noSavePath: '无法获取保存路径，请重试。',
  collectionReportName: '采集分析报告',
  deviceTemplate: {
    name: '设备名称',
    ip: '设备IP',
    vendor: '厂商',
    model: '设备型号（仅网络设备必填）',
    serial: '序列号',
    group: '设备组',
    type: '设备类型',
    rack: '设备机架',
  },
};
