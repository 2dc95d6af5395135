import { shownError } from '../../shell/coreErrors';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { collectionChannel, isBackupCapable, webAddress } from '../../operations/devicePage';
import { assetKindOf, isLinuxDevice } from '../../devices/vendors';
import { showNotice } from '../../shell/dialog';
import { opener } from '../../shell/native';
import { ReasonButton } from '../../shell/ReasonButton';
import { openRemoteTerminal } from '../../terminal/terminalRules';

interface Props {
  device: DeviceRecord;
  onConfiguration: () => void;
  onInspection: () => void;
}

/** "Operations" of the device details: terminals, configuration management, AI inspection, the web address. */
export function DetailOperations({ device, onConfiguration, onInspection }: Props) {
  const { t } = useTranslation();
  const notice = (message: string) => showNotice({ title: t('devices.noticeTitle'), message });
  const terminal = (protocol: 'ssh' | 'telnet') => {
    const configured = protocol === 'ssh' ? device.sshConfig : device.telnetConfig;
    if (!configured) return notice(t(protocol === 'ssh' ? 'devicePage.sshFirst' : 'devicePage.telnetFirst'));
    openRemoteTerminal(device, protocol);
  };
  const configuration = () => {
    if (isBackupCapable(device)) return onConfiguration();
    notice(isLinuxDevice(device) ? t('devicePage.configLinux') : t('devicePage.configNetworkOnly'));
  };
  const openWeb = async () => {
    const address = webAddress(device);
    if (!address) return notice(t('devicePage.chineseOnly.webDisabled'));
    try {
      await opener.openUrl(address);
    } catch (error) {
      notice(t('devicePage.chineseOnly.webFailed', { message: shownError(error) }));
    }
  };
  return (
    <section className="kv-detail-section" data-testid="detail-operations">
      <h3>{t('devicePage.operations')}</h3>
      <div className="kv-detail-buttons">
        <ReasonButton reason={device.sshConfig ? undefined : t('devicePage.sshFirst')} onClick={() => terminal('ssh')} data-testid="open-ssh-terminal">
          SSH {t('devicePage.terminal')}
        </ReasonButton>
        <ReasonButton
          reason={device.telnetConfig ? undefined : t('devicePage.telnetFirst')}
          onClick={() => terminal('telnet')}
          data-testid="open-telnet-terminal"
        >
          Telnet {t('devicePage.terminal')}
        </ReasonButton>
        <button
          type="button"
          className="kv-button"
          title={t('devicePage.configManagementTip')}
          data-capable={isBackupCapable(device)}
          onClick={configuration}
          data-testid="open-configuration"
        >
          {t('devicePage.configManagement')}
        </button>
        <ReasonButton
          reason={collectionChannel(device) ? undefined : t('devicePage.inspectionNeedsChannel')}
          title={t('devicePage.aiInspectionTip')}
          onClick={onInspection}
          data-testid="open-inspection"
        >
          {t('devicePage.aiInspection')}
        </ReasonButton>
        {assetKindOf(device) === 'web' && (
          <ReasonButton reason={device.webAccess?.enabled ? undefined : t('devicePage.webFirst')} onClick={() => void openWeb()} data-testid="open-web">
            {t('devicePage.openWeb')}
          </ReasonButton>
        )}
      </div>
    </section>
  );
}
