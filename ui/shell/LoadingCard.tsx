import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { brandConfig } from './brand';

/** The in-app loading card: rises by 15 every 80 ms up to 85, jumps to 100 at 300 ms, done 150 ms later. */
export function useLoadingProgress(onDone: () => void) {
  const [progress, setProgress] = useState(0);
  useEffect(() => {
    const tick = setInterval(() => setProgress((value) => Math.min(value + 15, 85)), 80);
    let done: ReturnType<typeof setTimeout> | undefined;
    const finish = setTimeout(() => {
      clearInterval(tick);
      setProgress(100);
      done = setTimeout(onDone, 150);
    }, 300);
    return () => {
      clearInterval(tick);
      clearTimeout(finish);
      if (done) clearTimeout(done);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return progress;
}

export function LoadingCard({ progress }: { progress: number }) {
  const { t } = useTranslation();
  return (
    <div className="kv-fullscreen-center">
      <div className="kv-loading-card" data-testid="app-loading">
        <div className="kv-spinner" aria-hidden="true" />
        <h1>{t('app.loadingTitle', { productName: brandConfig.productName })}</h1>
        <p>{t('app.loadingDescription')}</p>
        <div className="kv-progress">
          <div className="kv-progress-bar" style={{ width: `${progress}%` }} />
        </div>
        <span className="kv-progress-value">{progress}%</span>
      </div>
    </div>
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <div className="kv-spinner-block" role="status">
      <div className="kv-spinner" aria-hidden="true" />
      {label && <span>{label}</span>}
    </div>
  );
}
