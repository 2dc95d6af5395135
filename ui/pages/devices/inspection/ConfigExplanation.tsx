import { useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../../devices/deviceStore';
import { explainConfiguration } from '../../../workbench/inspection';
import type { ConfigExplanation } from '../../../workbench/inspection/analyses';
import { shownError } from '../../../shell/coreErrors';

/**
 * The "AI 解释配置" flow of the configuration dialog: the selection made in a configuration view is remembered,
 * a right click over it offers the explanation, a busy dialog shows the progress and a result dialog the answer.
 * `ready` checks the model first (and offers the model settings when there is none).
 */
export function useConfigExplanation(device: DeviceRecord, ready: () => Promise<boolean>, noSelection: () => void) {
  const { t } = useTranslation();
  const selection = useRef('');
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [progress, setProgress] = useState<string[] | null>(null);
  const [result, setResult] = useState<{ text: string; explanation: ConfigExplanation } | null>(null);
  const [failure, showFailure] = useState<string | null>(null);

  const remember = () => {
    selection.current = window.getSelection()?.toString() ?? '';
  };

  const explain = async (text: string = selection.current || window.getSelection()?.toString() || '') => {
    setMenu(null);
    if (!text.trim()) return noSelection();
    if (!(await ready())) return;
    setProgress([t('inspection.explain.busyFirst')]);
    try {
      const outcome = await explainConfiguration(device, text, (line) => setProgress((old) => [...(old ?? []), line]));
      if (outcome.success && outcome.explanation) setResult({ text, explanation: outcome.explanation });
      else showFailure(outcome.error || t('inspection.explain.failed'));
    } catch (error) {
      showFailure(t('inspection.explain.failedWith', { message: shownError(error) }));
    } finally {
      setProgress(null);
    }
  };
  /** Props for a configuration view: remember the selection, offer the menu on a right click over it. */
  const viewProps = {
    onMouseUp: remember,
    onKeyUp: remember,
    onContextMenu: (event: MouseEvent) => {
      remember();
      if (!selection.current.trim()) return;
      event.preventDefault();
      setMenu({ x: event.clientX, y: event.clientY });
    },
  };

  const section = (title: string, body: ReactNode) => (
    <div>
      <h3>{title}</h3>
      {body}
    </div>
  );

  const element = (
    <>
      {menu && (
        <div className="kv-explain-menu" style={{ left: menu.x, top: menu.y }} role="menu">
          <button type="button" className="kv-link" role="menuitem" onClick={() => void explain()} data-testid="explain-menu-item">
            {t('inspection.explain.menu')}
          </button>
        </div>
      )}
      {progress && (
        <div className="kv-backdrop kv-backdrop-top">
          <div className="kv-dialog" role="dialog" aria-modal="true" aria-label={t('inspection.explain.busyTitle')} data-testid="explain-busy">
            <h2>{t('inspection.explain.busyTitle')}</h2>
            <p className="kv-dialog-message">{progress.join('\n')}</p>
          </div>
        </div>
      )}
      {failure && (
        <div className="kv-backdrop kv-backdrop-top">
          <div className="kv-dialog" role="dialog" aria-modal="true" aria-label={t('inspection.explain.failed')} data-testid="explain-failed">
            <h2>{t('inspection.explain.failed')}</h2>
            <p className="kv-dialog-message">{failure}</p>
            <div className="kv-dialog-buttons">
              <button type="button" className="kv-button kv-primary" data-dialog-close onClick={() => showFailure(null)}>
                {t('inspection.explain.close')}
              </button>
            </div>
          </div>
        </div>
      )}
      {result && (
        <div className="kv-backdrop kv-backdrop-top">
          <div
            className="kv-dialog kv-report-dialog"
            role="dialog"
            aria-modal="true"
            aria-label={t('inspection.explain.resultTitle')}
            data-testid="explain-result"
          >
            <h2>{t('inspection.explain.resultTitle')}</h2>
            {section(t('inspection.explain.content'), <pre className="kv-config-text">{result.text}</pre>)}
            {section(
              t('inspection.explain.purpose'),
              <p className="kv-analysis-text" data-testid="explain-purpose">
                {result.explanation.purpose}
              </p>,
            )}
            {section(t('inspection.explain.detail'), <p className="kv-analysis-text">{result.explanation.detailedExplanation}</p>)}
            {section(t('inspection.explain.impact'), <p className="kv-analysis-text">{result.explanation.impact}</p>)}
            {result.explanation.relatedCommands.length > 0 &&
              section(
                t('inspection.explain.related'),
                <ul>
                  {result.explanation.relatedCommands.map((command, i) => (
                    <li key={i}>
                      <code>{command}</code>
                    </li>
                  ))}
                </ul>,
              )}
            <div className="kv-dialog-buttons">
              <button type="button" className="kv-button kv-primary" data-dialog-close onClick={() => setResult(null)} data-testid="explain-close">
                {t('inspection.explain.close')}
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
  return { explain, viewProps, element };
}
