import { useEffect, useSyncExternalStore } from 'react';
import { chooseSecondary, choosePrimary, dialogLabels, getDialogState, returnFocusAfterClosing, subscribeDialog } from '../shell/dialog';
import { installModalBehaviour } from '../shell/modalBehaviour';
import { ToastHost } from '../shell/ToastHost';

/** Shows the one dialog of the interface; clicks on the backdrop do nothing. */
export function DialogHost() {
  const state = useSyncExternalStore(subscribeDialog, getDialogState);
  // Escape and focus rules for every dialog of the interface, not only this one.
  useEffect(() => installModalBehaviour(), []);
  useEffect(() => {
    if (!state.open) returnFocusAfterClosing();
  }, [state.open]);
  if (!state.open) return <ToastHost />;
  const labels = dialogLabels();
  const confirm = state.mode === 'confirm';
  const secondary = confirm ? (state.secondaryLabel ?? labels.cancel) : state.secondaryLabel;
  return (
    <>
      <ToastHost />
      <div className="kv-backdrop kv-backdrop-top" key={state.serial}>
        <div className="kv-dialog" role="alertdialog" aria-modal="true" aria-labelledby="kv-dialog-title">
          <h2 id="kv-dialog-title">{state.title}</h2>
          <p className="kv-dialog-message">{state.message}</p>
          <div className="kv-dialog-buttons">
            {secondary !== undefined && (
              <button type="button" className="kv-button" onClick={chooseSecondary} data-dialog-close>
                {secondary}
              </button>
            )}
            <button type="button" className="kv-button kv-primary" onClick={choosePrimary} autoFocus {...(confirm ? {} : { 'data-dialog-close': true })}>
              {state.primaryLabel ?? (confirm ? labels.confirm : labels.ok)}
            </button>
          </div>
        </div>
      </div>
    </>
  );
}
