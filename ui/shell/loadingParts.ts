// The loading card's progress and the turning ring, without the rendering library: the first screen draws them
// itself, the pages through LoadingCard.tsx.

/** The loading card's progress: rises by 15 every 80 ms up to 85, jumps to 100 at 300 ms, done 150 ms later. */
export function runLoadingProgress(show: (progress: number) => void, onDone: () => void): () => void {
  let progress = 0;
  const tick = setInterval(() => show((progress = Math.min(progress + 15, 85))), 80);
  let done: ReturnType<typeof setTimeout> | undefined;
  const finish = setTimeout(() => {
    clearInterval(tick);
    show(100);
    done = setTimeout(onDone, 150);
  }, 300);
  return () => {
    clearInterval(tick);
    clearTimeout(finish);
    if (done) clearTimeout(done);
  };
}

/** The ring's box and stroke in pixels: the block size for loading screens, the small one beside a button's text. */
const ringSizes = { block: { box: 32, stroke: 3 }, small: { box: 14, stroke: 2 } };
const turnMs = 800;

/** The ring's size, centre, radius and the path of its accent quarter. */
export function ringShape(small: boolean) {
  const { box, stroke } = ringSizes[small ? 'small' : 'block'];
  const centre = box / 2;
  const radius = centre - stroke / 2;
  const near = (centre - radius * Math.SQRT1_2).toFixed(3);
  const far = (centre + radius * Math.SQRT1_2).toFixed(3);
  return { box, stroke, centre, radius, arc: `M${near} ${near}A${radius} ${radius} 0 0 1 ${far} ${near}` };
}

/**
 * Turns the ring by its transform attribute, frame by frame, until the returned stop or until the ring is not on
 * the page: callers put it on the page in the task that starts it, so a ring removed before the first frame stops
 * there too. A CSS animation would give it a compositing layer, which costs the window megabytes; a SMIL one
 * stalls in Chromium when inserted by script.
 */
export function turnRing(turned: () => SVGGElement | null, centre: number): () => void {
  const start = performance.now();
  let frame = 0;
  const turn = (now: number) => {
    const ring = turned();
    if (!ring?.isConnected) return;
    const degrees = ((Math.max(now - start, 0) % turnMs) / turnMs) * 360;
    ring.setAttribute('transform', `rotate(${degrees.toFixed(1)} ${centre} ${centre})`);
    frame = requestAnimationFrame(turn);
  };
  frame = requestAnimationFrame(turn);
  return () => cancelAnimationFrame(frame);
}

const svgNamespace = 'http://www.w3.org/2000/svg';

function svgElement(tag: string, attributes: Record<string, string | number>): SVGElement {
  const element = document.createElementNS(svgNamespace, tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, String(value));
  return element;
}

/** The turning ring as an element: a grey track and an accent quarter on top, a turn every 0.8 s while shown. */
export function spinnerRingElement(small = false): SVGElement {
  const { box, stroke, centre, radius, arc } = ringShape(small);
  const svg = svgElement('svg', {
    class: small ? 'kv-spinner kv-spinner-small' : 'kv-spinner',
    width: box,
    height: box,
    viewBox: `0 0 ${box} ${box}`,
    'stroke-width': stroke,
    'aria-hidden': 'true',
    focusable: 'false',
  });
  const group = svgElement('g', {}) as SVGGElement;
  group.append(svgElement('circle', { class: 'kv-spinner-track', cx: centre, cy: centre, r: radius }), svgElement('path', { class: 'kv-spinner-arc', d: arc }));
  svg.append(group);
  turnRing(() => group, centre);
  return svg;
}
