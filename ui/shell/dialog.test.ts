import { beforeEach, describe, expect, it, vi } from 'vitest';
import { chooseSecondary, choosePrimary, closeDialog, confirmDialog, getDialogState, showNotice } from './dialog';

describe('notice and confirmation dialog', () => {
  beforeEach(() => closeDialog());

  it('answers a confirmation true through the primary button and false through the secondary one', async () => {
    const onPrimary = vi.fn();
    const confirmed = confirmDialog({ title: 'Delete?', message: 'x', onPrimary });
    expect(getDialogState()).toMatchObject({ open: true, mode: 'confirm', title: 'Delete?' });
    choosePrimary();
    await expect(confirmed).resolves.toBe(true);
    expect(onPrimary).toHaveBeenCalledOnce();
    expect(getDialogState().open).toBe(false);

    const declined = confirmDialog({ title: 'Delete?', message: 'x' });
    chooseSecondary();
    await expect(declined).resolves.toBe(false);
  });

  it('answers false to a confirmation that another dialog replaces or that is closed', async () => {
    const first = confirmDialog({ title: 'first', message: '' });
    const second = confirmDialog({ title: 'second', message: '' });
    await expect(first).resolves.toBe(false);
    showNotice({ title: 'notice', message: '' });
    await expect(second).resolves.toBe(false);
    const third = confirmDialog({ title: 'third', message: '' });
    closeDialog();
    await expect(third).resolves.toBe(false);
  });

  it('keeps a dialog that the primary action opened, and still answers the confirmation true', async () => {
    const confirmed = confirmDialog({
      title: 'Run?',
      message: '',
      onPrimary: () => showNotice({ title: 'Done', message: 'ok' }),
    });
    choosePrimary();
    await expect(confirmed).resolves.toBe(true);
    expect(getDialogState()).toMatchObject({ open: true, mode: 'notice', title: 'Done' });
  });

  it('runs the secondary action of a notice and closes', () => {
    const onSecondary = vi.fn();
    showNotice({ title: 't', message: 'm', primaryLabel: 'Open', onPrimary: vi.fn(), secondaryLabel: 'Later', onSecondary });
    chooseSecondary();
    expect(onSecondary).toHaveBeenCalledOnce();
    expect(getDialogState()).toMatchObject({ open: false, title: '', message: '', mode: 'notice' });
  });
});
