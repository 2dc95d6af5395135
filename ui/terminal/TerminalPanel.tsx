import '@xterm/xterm/css/xterm.css';
import { useTranslation } from 'react-i18next';
import { QuickCommandBar } from './QuickCommandBar';
import { TerminalHeader } from './TerminalHeader';
import { protocolName, type TerminalEntry, type TerminalStatus } from './terminalRules';
import { useTerminalConnection } from './useTerminalConnection';

interface Props {
  entry: TerminalEntry;
  onStatus: (status: TerminalStatus) => void;
  onMinimize: () => void;
  onToggleFullscreen: () => void;
  onClose: () => void;
}

/** One terminal: the emulator, its connection to the core and the keystrokes the operator types. */
export function TerminalPanel({ entry, onStatus, onMinimize, onToggleFullscreen, onClose }: Props) {
  const { t } = useTranslation();
  const { device, protocol, viewState } = entry;
  const { container, connected, error, insertQuick } = useTerminalConnection(entry, onStatus);
  const name = protocolName(protocol);

  return (
    <div
      className={`kv-terminal-panel kv-terminal-${viewState}`}
      hidden={viewState === 'minimized'}
      role="dialog"
      aria-label={t('terminal.title', { protocol: name })}
      data-testid="terminal-panel"
      data-terminal-id={entry.id}
      data-status={entry.status}
    >
      <TerminalHeader entry={entry} onMinimize={onMinimize} onToggleFullscreen={onToggleFullscreen} onClose={onClose} />
      {connected && <QuickCommandBar device={device} onInsert={insertQuick} />}
      {error && (
        <div className="kv-terminal-error" data-testid="terminal-error">
          {error}
        </div>
      )}
      <div className="kv-terminal-screen" ref={container} data-testid="terminal-screen" />
    </div>
  );
}
