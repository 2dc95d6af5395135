import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { closeDialog, subscribeDialog } from '../../shell/dialog';
import { SignInFlow } from './signInFlow';

// Without the core here, every binding sent fails with a notice: the notices count the bindings sent.
let notices: string[] = [];
let unsubscribe = () => {};
beforeEach(() => {
  closeDialog();
  notices = [];
  unsubscribe = subscribeDialog((state) => state.open && notices.push(state.title));
});
afterEach(() => unsubscribe());

function bindingFlow(dialogHostMounted: () => Promise<void>) {
  const flow = new SignInFlow(
    () => 'en-US',
    () => undefined,
    () => undefined,
    dialogHostMounted,
  );
  flow.setField('masterAddress', 'https://127.0.0.1:1');
  flow.setField('pairingCode', 'ABCDEF');
  return flow;
}

describe('a binding sent from the first screen', () => {
  it('is busy from its first Enter, so a second one sends the pairing code no second time', async () => {
    const flow = bindingFlow(async () => undefined);
    const first = flow.submitBinding();
    expect(flow.busy).toBe(true);
    await flow.submitBinding();
    await first;
    expect(flow.busy).toBe(false);
    expect(notices).toHaveLength(1);
  });

  it('stays busy after a failure until the dialog host that shows its notice is on the page', async () => {
    let mounted = () => {};
    const flow = bindingFlow(() => new Promise<void>((resolve) => (mounted = resolve)));
    const sent = flow.submitBinding();
    for (let turns = 0; turns < 1000 && notices.length === 0; turns++) await new Promise((resolve) => setTimeout(resolve, 5));
    expect(notices).toHaveLength(1);
    expect(flow.alert).not.toBe('');
    expect(flow.busy).toBe(true);
    mounted();
    await sent;
    expect(flow.busy).toBe(false);
  });
});
