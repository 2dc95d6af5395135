// Short messages that go by themselves (a success, "copied"): nothing to press, nothing blocked.

export interface Toast {
  id: number;
  message: string;
  /** A short headline shown before the message ("Link Created"). */
  title?: string;
  /** A hint with a next step stays until its button or "later" is pressed. */
  action?: { label: string; run: () => void; laterLabel: string; testId: string };
}

export const toastLifetimeMs = 3500;
const mostShown = 3;

let toasts: Toast[] = [];
let counter = 0;
const listeners = new Set<(toasts: Toast[]) => void>();

function publish(next: Toast[]) {
  toasts = next;
  for (const listener of listeners) listener(toasts);
}

export function getToasts(): Toast[] {
  return toasts;
}

export function subscribeToasts(listener: (toasts: Toast[]) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function showToast(message: string, title?: string): void {
  const toast: Toast = { id: ++counter, message, ...(title ? { title } : {}) };
  publish([...toasts, toast].slice(-mostShown));
  setTimeout(() => publish(toasts.filter((shown) => shown.id !== toast.id)), toastLifetimeMs);
}

/** A one-line hint with one button; it stays until the button or "later" is pressed. */
export function showActionToast(message: string, action: NonNullable<Toast['action']>): void {
  publish([...toasts, { id: ++counter, message, action }].slice(-mostShown));
}

export function dismissToast(id: number): void {
  publish(toasts.filter((shown) => shown.id !== id));
}
