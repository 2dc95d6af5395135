import type { ReactNode } from 'react';

// Keys, strings, numbers, booleans and null of indented JSON, each in its own colour.
const token = /("(?:\\.|[^"\\])*")(\s*:)?|\b(?:true|false)\b|\bnull\b|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g;

/** An answer shown as indented JSON with its kinds of values highlighted. */
export function JsonView({ value }: { value: unknown }) {
  const text = JSON.stringify(value, null, 2) ?? String(value);
  const parts: ReactNode[] = [];
  let last = 0;
  for (const match of text.matchAll(token)) {
    const at = match.index ?? 0;
    if (at > last) parts.push(text.slice(last, at));
    const [whole, quoted, colon] = match;
    const kind = quoted ? (colon ? 'key' : 'string') : whole === 'null' ? 'null' : whole === 'true' || whole === 'false' ? 'boolean' : 'number';
    parts.push(
      <span key={at} className={`kv-json-${kind}`}>
        {quoted ?? whole}
      </span>,
    );
    if (colon) parts.push(colon);
    last = at + whole.length;
  }
  parts.push(text.slice(last));
  return (
    <pre className="kv-models-json" data-testid="model-api-response">
      {parts}
    </pre>
  );
}
