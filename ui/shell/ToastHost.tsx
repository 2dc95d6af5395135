import { useSyncExternalStore } from 'react';
import { getToasts, subscribeToasts } from './toast';

/** The toasts of the interface, bottom centre, read out politely by screen readers. */
export function ToastHost() {
  const toasts = useSyncExternalStore(subscribeToasts, getToasts);
  return (
    <div className="kv-toasts" role="status" aria-live="polite" data-testid="toasts">
      {toasts.map((toast) => (
        <div key={toast.id} className="kv-toast" data-testid="toast">
          {toast.message}
        </div>
      ))}
    </div>
  );
}
