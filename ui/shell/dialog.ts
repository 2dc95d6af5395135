// The one notice / confirmation dialog of the interface. Opening replaces whatever it showed.

export interface DialogOptions {
  title: string;
  message: string;
  primaryLabel?: string;
  secondaryLabel?: string;
  onPrimary?: () => void;
  onSecondary?: () => void;
}

export interface DialogState extends DialogOptions {
  open: boolean;
  mode: 'notice' | 'confirm';
  /** Each opening has its own number, so a dialog that replaces another is a new element on the screen. */
  serial: number;
}

const closedState: DialogState = { open: false, mode: 'notice', title: '', message: '', serial: 0 };
let openings = 0;

let state: DialogState = closedState;
let pendingAnswer: ((confirmed: boolean) => void) | null = null;
const listeners = new Set<(state: DialogState) => void>();
const labels = { confirm: '确认', cancel: '取消', ok: '确定' };

// Where the keyboard was when the dialog opened over the page (or over another dialog): it goes back there once
// the dialog is gone, so Escape then closes the dialog underneath and typing goes on where it was.
let focusBeforeOpening: HTMLElement | null = null;

function publish(next: DialogState) {
  if (next.open && !state.open && typeof document !== 'undefined') {
    focusBeforeOpening = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
  }
  state = next;
  for (const listener of listeners) listener(state);
}

/** A replaced or closed confirmation answers false, so its caller never waits forever. */
function settlePending(confirmed: boolean) {
  const answer = pendingAnswer;
  pendingAnswer = null;
  answer?.(confirmed);
}

export function getDialogState(): DialogState {
  return state;
}

export function subscribeDialog(listener: (state: DialogState) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function setDialogLabels(next: Partial<typeof labels>): void {
  Object.assign(labels, next);
}

export function dialogLabels(): Readonly<typeof labels> {
  return labels;
}

export function showNotice(options: DialogOptions): void {
  settlePending(false);
  publish({ ...options, open: true, mode: 'notice', serial: ++openings });
}

export function confirmDialog(options: DialogOptions): Promise<boolean> {
  settlePending(false);
  return new Promise((resolve) => {
    pendingAnswer = resolve;
    publish({ ...options, open: true, mode: 'confirm', serial: ++openings });
  });
}

export function closeDialog(): void {
  settlePending(false);
  publish(closedState);
}

function choose(primary: boolean): void {
  const current = state;
  // Taken out first, so a dialog opened by the action does not answer this one with false.
  const answer = pendingAnswer;
  pendingAnswer = null;
  try {
    (primary ? current.onPrimary : current.onSecondary)?.();
  } finally {
    answer?.(primary && current.mode === 'confirm');
    if (state === current) publish(closedState);
  }
}

/** The primary button: runs its action, answers true to a confirmation, closes. */
export function choosePrimary(): void {
  choose(true);
}

/** The secondary button: runs its action, answers false to a confirmation, closes. */
export function chooseSecondary(): void {
  choose(false);
}

/** Called once the closed dialog has left the screen: the element that had the keyboard before it gets it back. */
export function returnFocusAfterClosing(): void {
  const element = focusBeforeOpening;
  focusBeforeOpening = null;
  if (element?.isConnected) element.focus();
}
