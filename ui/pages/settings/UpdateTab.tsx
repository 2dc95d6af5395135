import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { appVersion } from '../../shell/brand';
import { Spinner, SpinnerRing } from '../../shell/LoadingCard';
import { hasCore, updater } from '../../shell/native';
import { formatBytes, UpdateController, type UpdateState } from '../../update/updateController';
import { updaterAdapter } from '../../update/updaterAdapter';

const SHOWS_UPDATE = ['available', 'downloading', 'installing', 'restartReady', 'restarting'];
const CHECK_DISABLED = ['checking', 'downloading', 'installing', 'restarting', 'restartReady'];

function releaseDate(date: string | undefined, language: string): string | null {
  if (!date) return null;
  const parsed = new Date(date);
  if (Number.isNaN(parsed.getTime())) return null;
  return new Intl.DateTimeFormat(language, { dateStyle: 'medium' }).format(parsed);
}

export function UpdateTab() {
  const { t, i18n } = useTranslation();
  const [controller] = useState(() => new UpdateController(updaterAdapter));
  const [state, setState] = useState<UpdateState>(controller.getState());
  const [endpoint, setEndpoint] = useState('');

  useEffect(() => {
    const unsubscribe = controller.subscribe(setState);
    let alive = true;
    if (hasCore) {
      updater
        .info()
        .then((info) => alive && setEndpoint(info.endpoint))
        .catch(() => {});
    }
    return () => {
      alive = false;
      unsubscribe();
      controller.destroy();
    };
  }, [controller]);

  const exitApp = updaterAdapter.installBehavior === 'exitApp';
  const { status, update } = state;
  const date = releaseDate(update?.date, i18n.language);
  const notes = update?.notes?.trim();

  let progress = null;
  if (status === 'downloading') {
    const known = state.totalBytes !== undefined;
    const percent = state.progressPercent ?? 0;
    progress = (
      <div data-testid="update-progress">
        <p>{t('settings.update.downloading')}</p>
        <div className={known ? 'kv-progress' : 'kv-progress kv-progress-indeterminate'} data-testid="update-progress-bar">
          <div className="kv-progress-bar" style={known ? { width: `${percent}%` } : undefined} />
        </div>
        <span className="kv-progress-value" data-testid="update-progress-text">
          {known
            ? t('settings.update.downloadProgress', {
                downloaded: formatBytes(state.downloadedBytes),
                total: formatBytes(state.totalBytes!),
                percent,
              })
            : t('settings.update.downloadedUnknownTotal', { downloaded: formatBytes(state.downloadedBytes) })}
        </span>
      </div>
    );
  }

  return (
    <div className="kv-settings-sections" data-testid="update-tab">
      <section className="kv-section">
        <h3>{t('settings.update.title')}</h3>
        <p className="kv-hint">{t('settings.update.description')}</p>
        <p data-testid="update-current-version">
          {t('settings.update.currentVersion')} v{appVersion}
        </p>
        <div className="kv-option-row">
          <button
            type="button"
            className="kv-button kv-primary"
            disabled={CHECK_DISABLED.includes(status)}
            onClick={() => void controller.check()}
            data-testid="update-check"
          >
            {status === 'checking' && <SpinnerRing small />}
            {status === 'checking' ? t('settings.update.checking') : t('settings.update.check')}
          </button>
          <span className="kv-hint">{t('settings.update.manualOnly')}</span>
        </div>
      </section>

      {status === 'upToDate' && (
        <section className="kv-section" data-testid="update-up-to-date">
          <h3>{t('settings.update.upToDateTitle')}</h3>
          <p>{t('settings.update.upToDateDescription', { version: appVersion })}</p>
        </section>
      )}

      {update && SHOWS_UPDATE.includes(status) && (
        <section className="kv-section" data-testid="update-offer">
          <h3>
            {t('settings.update.newVersion')} <span data-testid="update-version">v{update.version}</span>
          </h3>
          {date && <p data-testid="update-date">{t('settings.update.releaseDate', { date })}</p>}
          <h4>{t('settings.update.releaseNotes')}</h4>
          <p className="kv-hint" style={{ whiteSpace: 'pre-wrap' }} data-testid="update-notes">
            {notes || t('settings.update.noReleaseNotes')}
          </p>
          {status === 'available' && (
            <>
              {exitApp && <p className="kv-alert">{t('settings.update.windowsExitNotice')}</p>}
              <button type="button" className="kv-button kv-primary" onClick={() => void controller.downloadAndInstall()} data-testid="update-download">
                {exitApp ? t('settings.update.downloadInstallAndClose') : t('settings.update.downloadAndInstall')}
              </button>
            </>
          )}
          {progress}
          {status === 'installing' && (
            <div data-testid="update-installing">
              <Spinner label={t('settings.update.installing')} />
              <p className="kv-hint">{exitApp ? t('settings.update.windowsInstallingDescription') : t('settings.update.verifyingSignature')}</p>
            </div>
          )}
          {(status === 'restartReady' || status === 'restarting') && (
            <div data-testid="update-installed">
              <h4>{t('settings.update.installedTitle')}</h4>
              <p>{t('settings.update.installedDescription')}</p>
              <button
                type="button"
                className="kv-button kv-primary"
                disabled={status === 'restarting'}
                onClick={() => void controller.restart()}
                data-testid="update-restart"
              >
                {status === 'restarting' ? t('settings.update.restarting') : t('settings.update.restartNow')}
              </button>
            </div>
          )}
        </section>
      )}

      {status === 'error' && (
        <section className="kv-section" data-testid="update-error" data-code={state.failureCode}>
          <h3>{t('settings.update.errors.title')}</h3>
          <p className="kv-alert" data-testid="update-error-message">
            {t(`settings.update.errors.${state.failureCode}`)}
          </p>
          <details>
            <summary>{t('settings.update.errors.details')}</summary>
            <pre className="kv-one-line" data-testid="update-error-detail">
              {state.errorDetail}
            </pre>
          </details>
          {state.failureStage === 'restart' ? (
            <button type="button" className="kv-button" onClick={() => void controller.restart()} data-testid="update-retry">
              {t('settings.update.retryRestart')}
            </button>
          ) : (
            <button type="button" className="kv-button" onClick={() => void controller.check()} data-testid="update-retry">
              {t('settings.update.retryCheck')}
            </button>
          )}
        </section>
      )}

      <p className="kv-hint" data-testid="update-endpoint">
        {t('settings.update.endpoint', { endpoint })}
      </p>
    </div>
  );
}
