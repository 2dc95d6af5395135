import { useEffect, useRef, useState } from 'react';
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
        <SpinnerRing />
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

/** The ring's box and stroke in pixels: the block size for loading screens, the small one beside a button's text. */
const ringSizes = { block: { box: 32, stroke: 3 }, small: { box: 14, stroke: 2 } };
const turnMs = 800;

/**
 * Turns the ring by its transform attribute, frame by frame while it is shown. A CSS animation would give it a
 * compositing layer, which costs the window megabytes; a SMIL one stalls in Chromium when inserted by script.
 */
function useTurning(centre: number) {
  const turned = useRef<SVGGElement>(null);
  useEffect(() => {
    const start = performance.now();
    let frame = 0;
    const turn = (now: number) => {
      const degrees = ((Math.max(now - start, 0) % turnMs) / turnMs) * 360;
      turned.current?.setAttribute('transform', `rotate(${degrees.toFixed(1)} ${centre} ${centre})`);
      frame = requestAnimationFrame(turn);
    };
    frame = requestAnimationFrame(turn);
    return () => cancelAnimationFrame(frame);
  }, [centre]);
  return turned;
}

/** The turning ring: a grey track and an accent quarter on top, a turn every 0.8 s. */
export function SpinnerRing({ small = false }: { small?: boolean }) {
  const { box, stroke } = ringSizes[small ? 'small' : 'block'];
  const centre = box / 2;
  const radius = centre - stroke / 2;
  const near = (centre - radius * Math.SQRT1_2).toFixed(3);
  const far = (centre + radius * Math.SQRT1_2).toFixed(3);
  const turned = useTurning(centre);
  return (
    <svg
      className={small ? 'kv-spinner kv-spinner-small' : 'kv-spinner'}
      width={box}
      height={box}
      viewBox={`0 0 ${box} ${box}`}
      strokeWidth={stroke}
      aria-hidden="true"
      focusable="false"
    >
      <g ref={turned}>
        <circle className="kv-spinner-track" cx={centre} cy={centre} r={radius} />
        <path className="kv-spinner-arc" d={`M${near} ${near}A${radius} ${radius} 0 0 1 ${far} ${near}`} />
      </g>
    </svg>
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <div className="kv-spinner-block" role="status">
      <SpinnerRing />
      {label && <span>{label}</span>}
    </div>
  );
}
