import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../devices/deviceStore';
import { quickCommands } from './terminalRules';

interface Props {
  device: DeviceRecord;
  onInsert: (command: string) => Promise<void>;
}

/** The chips that type a device's common commands into its terminal. */
export function QuickCommandBar({ device, onInsert }: Props) {
  const { t, i18n } = useTranslation();
  // A chip names what the command shows, not the template key behind it (get_config).
  const quickLabel = (key: string) =>
    [`terminal.quick.${key}`, `connectionTemplates.editor.fields.${key}`].map((label) => (i18n.exists(label) ? t(label) : null)).find(Boolean) ?? key;
  return (
    <div className="kv-terminal-quick" data-testid="terminal-quick">
      <span>{t('terminal.quickCommands')}</span>
      {quickCommands(device).map((quick) => (
        <button
          key={quick.key}
          type="button"
          className="kv-button kv-small"
          title={t('terminal.quickTitle', { command: quick.command })}
          onClick={() => void onInsert(quick.command)}
        >
          {quickLabel(quick.key)}
        </button>
      ))}
    </div>
  );
}
