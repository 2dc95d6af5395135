import { useSyncExternalStore } from 'react';
import { dismissToast, getToasts, subscribeToasts } from './toast';

/** The toasts of the interface, bottom centre, read out politely by screen readers. */
export function ToastHost() {
  const toasts = useSyncExternalStore(subscribeToasts, getToasts);
  return (
    <div className="kv-toasts" role="status" aria-live="polite" data-testid="toasts">
      {toasts.map((toast) =>
        toast.action ? (
          <div key={toast.id} className="kv-toast kv-toast-action" data-testid={toast.action.testId}>
            <span>{toast.message}</span>
            <button
              type="button"
              className="kv-button kv-primary"
              onClick={() => {
                dismissToast(toast.id);
                toast.action?.run();
              }}
              data-testid={`${toast.action.testId}-go`}
            >
              {toast.action.label}
            </button>
            <button type="button" className="kv-button" onClick={() => dismissToast(toast.id)} data-testid={`${toast.action.testId}-later`}>
              {toast.action.laterLabel}
            </button>
          </div>
        ) : (
          <div key={toast.id} className="kv-toast" data-testid="toast">
            {toast.title && <strong className="kv-toast-title">{toast.title}</strong>}
            {toast.message}
          </div>
        ),
      )}
    </div>
  );
}
