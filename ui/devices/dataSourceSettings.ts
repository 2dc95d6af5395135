import { decryptSecret, encryptSecret } from '../shell/secrets';
import { type DataSourceConfig, isObject } from './deviceRecords';
import type { HeldDeviceList } from './heldDeviceList';

// The NetBox data source's settings, kept beside the device list in "devices.json", its token encrypted.
export function createDataSourceSettings({ storeFile }: HeldDeviceList) {
  async function saveDataSourceConfig(settings: DataSourceConfig): Promise<void> {
    try {
      const opening = storeFile();
      if (!opening) throw new Error('Device storage requires the desktop shell');
      const file = await opening;
      const netbox = settings.netbox;
      await file.set(
        'dataSourceConfig',
        netbox ? { netbox: { url: netbox.url, token: encryptSecret(netbox.token), enabled: netbox.enabled, verifyTls: netbox.verifyTls !== false } } : {},
      );
      await file.save();
    } catch (error) {
      console.error('保存数据源配置失败:', error);
      throw error;
    }
  }

  async function loadDataSourceConfig(): Promise<DataSourceConfig> {
    try {
      const opening = storeFile();
      if (!opening) throw new Error('Device storage requires the desktop shell');
      const stored = await (await opening).get('dataSourceConfig');
      if (!isObject(stored) || !isObject(stored.netbox)) return {};
      const netbox = stored.netbox;
      return {
        netbox: {
          url: typeof netbox.url === 'string' ? netbox.url : '',
          token: typeof netbox.token === 'string' && netbox.token ? decryptSecret(netbox.token) : '',
          enabled: netbox.enabled === true,
          verifyTls: netbox.verifyTls !== false,
        },
      };
    } catch (error) {
      console.error('加载数据源配置失败:', error);
      return {};
    }
  }

  return { saveDataSourceConfig, loadDataSourceConfig };
}
