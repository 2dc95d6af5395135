import { Maximize2, Minimize2, Minus, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { IconButton } from './IconButton';
import { protocolName, terminalAddress, type TerminalEntry } from './terminalRules';

interface Props {
  entry: TerminalEntry;
  onMinimize: () => void;
  onToggleFullscreen: () => void;
  onClose: () => void;
}

/** A terminal's title bar: its status, what it is connected to and the buttons that place or close it. */
export function TerminalHeader({ entry, onMinimize, onToggleFullscreen, onClose }: Props) {
  const { t } = useTranslation();
  const { device, protocol, viewState } = entry;
  const name = protocolName(protocol);
  const address = terminalAddress(device, protocol);
  const dot = entry.status === 'connected' ? 'kv-dot-ok' : entry.status === 'error' ? 'kv-dot-danger' : 'kv-dot-muted';
  return (
    <header className="kv-terminal-header">
      <span className={`kv-dot ${dot}`} />
      <strong>{t('terminal.title', { protocol: name })}</strong>
      <span className="kv-hint">{[device.name, address].filter(Boolean).join(' · ')}</span>
      <span className="kv-terminal-spacer" />
      <IconButton label={t('terminal.minimize')} onClick={onMinimize} testId="terminal-minimize">
        <Minus size={16} />
      </IconButton>
      <IconButton
        label={viewState === 'fullscreen' ? t('terminal.exitFullscreen') : t('terminal.fullscreen')}
        onClick={onToggleFullscreen}
        testId="terminal-fullscreen"
      >
        {viewState === 'fullscreen' ? <Minimize2 size={16} /> : <Maximize2 size={16} />}
      </IconButton>
      <IconButton label={t('terminal.close')} onClick={onClose} testId="terminal-close">
        <X size={16} />
      </IconButton>
    </header>
  );
}
