// English texts of the files the interface writes out.
import type { exportTextsZh } from './exportTexts';

export const exportTextsEn: typeof exportTextsZh = {
  done: 'Export complete',
  failed: 'Export failed',
  downloadStarted: 'Download started: {{name}}',
  savedTo: 'Saved to: {{path}}',
  noSavePath: 'Could not get the save path. Please try again.',
  collectionReportName: 'collection-analysis-report',
  deviceTemplate: {
    name: 'Device Name',
    ip: 'Device IP',
    vendor: 'Vendor',
    model: 'Model (required for network devices)',
    serial: 'Serial Number',
    group: 'Device Group',
    type: 'Device Type',
    rack: 'Rack Position',
  },
};
