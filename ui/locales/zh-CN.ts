const zhCN = {
  common: {
    loading: '正在加载...',
  },
  home: {
    title: 'Kalvenor',
    version: '版本 {{version}}',
    versionUnavailable: '无法读取版本：{{error}}',
  },
};

export default zhCN;
