import { useSyncExternalStore } from 'react';
import { chooseSecondary, choosePrimary, dialogLabels, getDialogState, subscribeDialog } from '../shell/dialog';

/** Shows the one dialog of the interface; clicks on the backdrop do nothing. */
export function DialogHost() {
  const state = useSyncExternalStore(subscribeDialog, getDialogState);
  if (!state.open) return null;
  const labels = dialogLabels();
  const confirm = state.mode === 'confirm';
  const secondary = confirm ? (state.secondaryLabel ?? labels.cancel) : state.secondaryLabel;
  return (
    <div className="kv-backdrop kv-backdrop-top" key={state.serial}>
      <div className="kv-dialog" role="alertdialog" aria-modal="true" aria-labelledby="kv-dialog-title">
        <h2 id="kv-dialog-title">{state.title}</h2>
        <p className="kv-dialog-message">{state.message}</p>
        <div className="kv-dialog-buttons">
          {secondary !== undefined && (
            <button type="button" className="kv-button" onClick={chooseSecondary}>
              {secondary}
            </button>
          )}
          <button type="button" className="kv-button kv-primary" onClick={choosePrimary} autoFocus>
            {state.primaryLabel ?? (confirm ? labels.confirm : labels.ok)}
          </button>
        </div>
      </div>
    </div>
  );
}
