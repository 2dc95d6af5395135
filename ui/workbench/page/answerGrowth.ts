// What a streamed answer grew by, kept beside its messages: the answer's text is a chain of appended pieces, and
// reading any character of it (to compare it with what was stored, or to cut the new text from it) copies the
// whole answer, megabytes once a second while it streams. The pieces appended since a stored copy give the new
// text without reading the answer at all.

interface Log {
  pieces: string[];
  /** Pieces already given up: `pieces[0]` is piece number `dropped`. */
  dropped: number;
}

interface Place {
  log: Log;
  /** How many pieces of the log this message's content holds after its start. */
  count: number;
}

const places = new WeakMap<object, Place>();

/**
 * Notes that `next` is `previous` with `piece` after its content ("" for a message whose content was kept).
 * A message that is not the last of its log (an older copy changed again) starts no branch: it is not followed.
 */
export function noteGrowth(previous: object, next: object, piece: string): void {
  let place = places.get(previous);
  if (!place) {
    place = { log: { pieces: [], dropped: 0 }, count: 0 };
    places.set(previous, place);
  }
  if (!piece) {
    places.set(next, place);
    return;
  }
  if (place.count !== place.log.dropped + place.log.pieces.length) return;
  place.log.pieces.push(piece);
  places.set(next, { log: place.log, count: place.count + 1 });
}

/**
 * The text `after`'s content holds past `before`'s, when `after` was made from `before` by appending pieces only;
 * undefined when that is not known (then the texts must be compared).
 */
export function appendedSince(before: object, after: object): string | undefined {
  const from = places.get(before);
  const to = places.get(after);
  if (!from || !to || from.log !== to.log || from.count > to.count || from.count < from.log.dropped) return undefined;
  const { pieces, dropped } = to.log;
  return pieces.slice(from.count - dropped, to.count - dropped).join('');
}

/** Gives up the pieces `stored` already holds: no later write asks for text before it. */
export function forgetGrowthBefore(stored: object): void {
  const place = places.get(stored);
  if (!place || place.count <= place.log.dropped) return;
  place.log.pieces.splice(0, place.count - place.log.dropped);
  place.log.dropped = place.count;
}
