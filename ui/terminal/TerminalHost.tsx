import { X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation } from 'react-router';
import type { DeviceRecord } from '../devices/deviceStore';
import { IconButton } from './IconButton';
import { TerminalPanel } from './TerminalPanel';
import { openEntry, openTerminalEvent, protocolName, terminalAddress, type Protocol, type TerminalEntry, type ViewState } from './terminalRules';
import './terminal.css';

const dockPath = '/device-management';

/** Every open terminal as a panel on whatever page is shown, and the dock of minimised ones on the device page. */
export default function TerminalHost() {
  const { t } = useTranslation();
  const location = useLocation();
  const [entries, setEntries] = useState<TerminalEntry[]>([]);

  useEffect(() => {
    const open = (event: Event) => {
      const detail = (event as CustomEvent<{ device?: DeviceRecord; protocol?: Protocol }>).detail;
      if (!detail?.device || (detail.protocol !== 'ssh' && detail.protocol !== 'telnet')) return;
      setEntries((old) => openEntry(old, detail.device as DeviceRecord, detail.protocol as Protocol));
    };
    window.addEventListener(openTerminalEvent, open);
    return () => window.removeEventListener(openTerminalEvent, open);
  }, []);

  const change = (id: string, patch: Partial<TerminalEntry>) =>
    setEntries((old) => old.map((entry) => (entry.id === id ? { ...entry, ...patch, lastActiveAt: new Date().toISOString() } : entry)));
  const remove = (id: string) => setEntries((old) => old.filter((entry) => entry.id !== id));
  const setView = (id: string, viewState: ViewState) => change(id, { viewState });

  const minimised = entries.filter((entry) => entry.viewState === 'minimized');
  return (
    <>
      {entries.map((entry) => (
        <TerminalPanel
          key={entry.id}
          entry={entry}
          onStatus={(status) => change(entry.id, { status })}
          onMinimize={() => setView(entry.id, 'minimized')}
          onToggleFullscreen={() => setView(entry.id, entry.viewState === 'fullscreen' ? 'open' : 'fullscreen')}
          onClose={() => remove(entry.id)}
        />
      ))}
      {location.pathname === dockPath && minimised.length > 0 && (
        <aside className="kv-terminal-dock" data-testid="terminal-dock">
          <div className="kv-terminal-dock-title">{t('terminal.dockTitle')}</div>
          {minimised.map((entry) => (
            <div key={entry.id} className="kv-terminal-dock-item" data-testid="terminal-dock-item" data-terminal-id={entry.id}>
              <button
                type="button"
                className="kv-terminal-dock-restore"
                title={t('terminal.restore')}
                onClick={() => change(entry.id, { viewState: 'open', shownAt: new Date().toISOString() })}
                data-testid="terminal-restore"
              >
                <span className={`kv-dot ${entry.status === 'connected' ? 'kv-dot-ok' : entry.status === 'error' ? 'kv-dot-danger' : 'kv-dot-muted'}`} />
                <span>
                  <strong>{entry.device.name}</strong>
                  <span className="kv-hint">
                    {[protocolName(entry.protocol).toUpperCase(), terminalAddress(entry.device, entry.protocol), t(`terminal.status.${entry.status}`)].join(
                      ' · ',
                    )}
                  </span>
                </span>
              </button>
              <IconButton label={t('terminal.closeSession')} onClick={() => remove(entry.id)} testId="terminal-dock-close">
                <X size={14} />
              </IconButton>
            </div>
          ))}
        </aside>
      )}
    </>
  );
}
