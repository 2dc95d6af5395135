// What every open dialog does, installed once for the whole interface: Escape presses the topmost dialog's close
// (or cancel) button, marked `data-dialog-close`; Tab and focus stay inside the topmost dialog, so nothing typed
// while it is open lands in a field behind it.

const MODAL = '.kv-backdrop [role="dialog"], .kv-backdrop [role="alertdialog"]';
const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The dialog on top: the notice layer first, else the last one opened (later in the document). */
export function topmostDialog(root: Document): HTMLElement | null {
  const all = [...root.querySelectorAll<HTMLElement>(MODAL)];
  return all.find((dialog) => dialog.closest('.kv-backdrop-top')) ?? all.at(-1) ?? null;
}

const focusables = (dialog: HTMLElement) =>
  [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => element.offsetParent !== null || element === document.activeElement);

export function installModalBehaviour(root: Document = document): () => void {
  const keydown = (event: KeyboardEvent) => {
    const dialog = topmostDialog(root);
    if (!dialog) return;
    if (event.key === 'Escape') {
      const close = dialog.querySelector<HTMLButtonElement>('[data-dialog-close]:not([disabled])');
      if (!close) return;
      event.preventDefault();
      event.stopPropagation();
      close.click();
      return;
    }
    if (event.key !== 'Tab') return;
    const list = focusables(dialog);
    if (list.length === 0) {
      event.preventDefault();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const active = root.activeElement as HTMLElement | null;
    if (!active || !dialog.contains(active)) {
      event.preventDefault();
      first.focus();
    } else if (event.shiftKey && active === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };
  // Focus that reaches an element behind the dialog (a click, a script) goes back into the dialog.
  const focusin = (event: FocusEvent) => {
    const dialog = topmostDialog(root);
    const target = event.target as Node | null;
    if (!dialog || !target || dialog.contains(target)) return;
    (focusables(dialog)[0] ?? dialog).focus();
  };
  root.addEventListener('keydown', keydown, true);
  root.addEventListener('focusin', focusin, true);
  return () => {
    root.removeEventListener('keydown', keydown, true);
    root.removeEventListener('focusin', focusin, true);
  };
}
