import type zhCN from './zh-CN';

const enUS: typeof zhCN = {
  common: {
    loading: 'Loading...',
  },
  home: {
    title: 'Kalvenor',
    version: 'Version {{version}}',
    versionUnavailable: 'Cannot read the version: {{error}}',
  },
};

export default enUS;
