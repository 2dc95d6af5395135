import { useEffect, useRef } from 'react';
import { ringShape, turnRing } from './loadingParts';

/** The turning ring: a grey track and an accent quarter on top, a turn every 0.8 s. */
export function SpinnerRing({ small = false }: { small?: boolean }) {
  const { box, stroke, centre, radius, arc } = ringShape(small);
  const turned = useRef<SVGGElement>(null);
  useEffect(() => turnRing(() => turned.current, centre), [centre]);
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
        <path className="kv-spinner-arc" d={arc} />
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
