import { useTranslation } from 'react-i18next';
import type { Protocol } from '../../devices/connectionTemplates';
import { brandConfig } from '../../shell/brand';
import { MoreMenu } from './MoreMenu';

interface DeviceMoreMenuProps {
  tickedCount: number;
  backupCount: number;
  onImport: () => void;
  onTemplate: () => void;
  onExport: () => void;
  onCommandTemplates: () => void;
  onPrompts: () => void;
  onTemplates: (protocol: Protocol) => void;
  onScheduledBackup: () => void;
  onDeleteTicked: () => void;
  onRefresh: () => void;
  onDataSource: () => void;
}

/** The toolbar's "more" menu: data exchange, templates and operations. */
export function DeviceMoreMenu(props: DeviceMoreMenuProps) {
  const { t } = useTranslation();
  const { tickedCount, backupCount, onImport, onTemplate, onExport, onCommandTemplates, onPrompts, onTemplates } = props;
  const { onScheduledBackup, onDeleteTicked, onRefresh, onDataSource } = props;
  return (
    <MoreMenu label={t('devices.more')}>
      {(close) => {
        const item = (testId: string, label: string, run: () => void, extra: { disabled?: boolean; title?: string } = {}) => (
          <button
            type="button"
            role="menuitem"
            disabled={extra.disabled}
            title={extra.title}
            onClick={() => {
              close();
              run();
            }}
            data-testid={testId}
          >
            {label}
          </button>
        );
        return (
          <>
            <div className="kv-menu-group">{t('devices.data')}</div>
            {item('menu-import', t('devices.import'), onImport)}
            {item('menu-template', t('devices.template'), onTemplate)}
            {item('menu-export', t('devices.export'), onExport)}
            <hr />
            <div className="kv-menu-group">{t('connectionTemplates.menuSection')}</div>
            {item('menu-command-templates', t('connectionTemplates.menuCommands'), onCommandTemplates)}
            {item('menu-ai-prompts', t('devicePage.aiPrompts'), onPrompts)}
            {item('menu-ssh-templates', t('connectionTemplates.menuSsh'), () => onTemplates('ssh'))}
            {item('menu-telnet-templates', t('connectionTemplates.menuTelnet'), () => onTemplates('telnet'))}
            {item('menu-snmp-templates', t('connectionTemplates.menuSnmp'), () => onTemplates('snmp'))}
            <hr />
            <div className="kv-menu-group">{t('devicePage.menuOperations')}</div>
            {item('menu-scheduled-backup', t('devicePage.scheduledBackup'), onScheduledBackup, {
              disabled: tickedCount > 0 && backupCount === 0,
              title: tickedCount > 0 ? t('devicePage.scheduledBackupTip', { n: backupCount }) : t('devicePage.scheduledBackupIdle'),
            })}
            {item('menu-delete-selected', t('devices.deleteSelected'), onDeleteTicked, {
              title: tickedCount > 0 ? t('devicePage.deleteSelectedTip', { n: tickedCount, count: tickedCount }) : t('devicePage.deleteSelectFirst'),
            })}
            {item('menu-task-history', t('devicePage.taskHistory'), () => window.dispatchEvent(new CustomEvent(brandConfig.openTaskHistoryEvent)))}
            {item('menu-refresh', t('devicePage.refresh'), onRefresh)}
            {item('menu-data-source', t('devicePage.dataSourceSync'), onDataSource)}
          </>
        );
      }}
    </MoreMenu>
  );
}
