import type { ReactNode } from 'react';

/** A button shown as an icon alone: its label is its tooltip and what a screen reader says. */
export function IconButton({ label, onClick, testId, children }: { label: string; onClick: () => void; testId: string; children: ReactNode }) {
  return (
    <button type="button" className="kv-icon-button" title={label} aria-label={label} onClick={onClick} data-testid={testId}>
      {children}
    </button>
  );
}
