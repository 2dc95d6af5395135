// Moved blocks for the comparison's tests and bench: whole interface blocks cut from where they stand.

/** `blocks` interface blocks, spread evenly, cut from where they stand and put at the end in their order. */
export function moveBlocks(lines: readonly string[], blocks: number): string[] {
  if (blocks === 0) return [...lines];
  const starts = lines.flatMap((line, at) => (line.startsWith('interface ') ? [at] : []));
  const step = Math.floor(starts.length / blocks);
  const moved = new Set<number>();
  for (let k = 0; k < blocks; k += 1) {
    const end = starts[k * step + 1] ?? lines.length;
    for (let at = starts[k * step]; at < end; at += 1) moved.add(at);
  }
  return [...lines.filter((_, at) => !moved.has(at)), ...[...moved].sort((a, b) => a - b).map((at) => lines[at])];
}
