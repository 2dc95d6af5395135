import { appVersion, brandConfig } from '../../shell/brand';
import { shownErrorLater } from '../../shell/coreErrorsLater';
import type { Language } from '../../shell/language';
import { runLoadingProgress, spinnerRingElement } from '../../shell/loadingParts';
import { app, hasCore } from '../../shell/native';
import { checkPasswordStrength } from '../../shell/passwordStrength';
import { signInText as t } from '../../shell/signInTexts';
import { h } from './dom';
import type { SignInFields, SignInFlow } from './signInFlow';

// The screens shown before anyone is signed in, drawn without the rendering library: the loading card, the usage
// mode and enterprise role, a child's binding, the sign-in / first administrator / reset form and the card of a
// lost user store. A screen is built anew when what it shows changes kind; within one, its alert, busy state and
// password rules change in place, so the field being typed in keeps the keyboard.

/** The loading card; `onDone` once its progress has run to the end. */
export function showLoadingCard(container: HTMLElement, onDone: () => void): void {
  const bar = h('div', { class: 'kv-progress-bar', style: 'width: 0%' });
  const value = h('span', { class: 'kv-progress-value' }, '0%');
  container.replaceChildren(
    h(
      'div',
      { class: 'kv-fullscreen-center' },
      h(
        'div',
        { class: 'kv-loading-card', 'data-testid': 'app-loading' },
        spinnerRingElement(),
        h('h1', {}, t('app.loadingTitle', { productName: brandConfig.productName })),
        h('p', {}, t('app.loadingDescription')),
        h('div', { class: 'kv-progress' }, bar),
        value,
      ),
    ),
  );
  runLoadingProgress((progress) => {
    bar.style.width = `${progress}%`;
    value.textContent = `${progress}%`;
  }, onDone);
}

function spinnerBlock(): HTMLElement {
  return h('div', { class: 'kv-spinner-block', role: 'status' }, spinnerRingElement());
}

/** The version as the running application reports it. */
function versionLine(): HTMLElement {
  const line = h('span', { 'data-testid': 'app-version' }, hasCore ? '' : `v${appVersion}`);
  if (hasCore) {
    app
      .getVersion()
      .catch(() => appVersion)
      .then((reported) => (line.textContent = `v${reported}`));
  }
  return line;
}

interface View {
  element: HTMLElement;
  /** Brings the alert, the busy state and the password rules up to date. */
  update?: () => void;
  /** The field that takes the keyboard when this view replaces a form that had it. */
  keyboard?: HTMLElement;
}

/**
 * The form's alert line, last in its card: the card is held at the top of the screen, so an alert of any length
 * grows the card downward and nothing above it (the fields, the button, the links) moves under the pointer.
 */
function alertLine(card: HTMLElement, flow: SignInFlow): () => void {
  let shown: HTMLElement | null = null;
  return () => {
    if (shown?.textContent === flow.alert) return;
    shown?.remove();
    shown = flow.alert ? h('div', { class: 'kv-alert kv-auth-alert', role: 'alert', 'data-testid': 'auth-alert' }, flow.alert) : null;
    if (shown) card.append(shown);
  };
}

function link(text: string, onClick: () => void, testId?: string): HTMLButtonElement {
  return h('button', { type: 'button', class: 'kv-link', 'data-testid': testId, onclick: onClick }, text);
}

function choiceScreen(
  testId: string,
  title: string,
  choices: Array<{ testId: string; title: string; description: string; onClick: () => void }>,
  back?: { label: string; onClick: () => void },
): View {
  return {
    element: h(
      'div',
      { class: 'kv-auth-card kv-auth-wide', 'data-testid': testId },
      back && link(`← ${back.label}`, back.onClick),
      h('h1', {}, title),
      h(
        'div',
        { class: 'kv-choice-row' },
        ...choices.map((choice) =>
          h(
            'button',
            { type: 'button', class: 'kv-choice-card', 'data-testid': choice.testId, onclick: choice.onClick },
            h('strong', {}, choice.title),
            h('span', {}, choice.description),
          ),
        ),
      ),
    ),
  };
}

/** A labelled input bound to one of the flow's fields; `onInput` runs after each change. */
function field(
  flow: SignInFlow,
  label: string,
  name: keyof SignInFields,
  testId: string,
  options: { type?: string; placeholder?: string; autoComplete?: boolean; onInput?: () => void } = {},
) {
  return h(
    'label',
    { class: 'kv-field' },
    h('span', {}, label),
    h('input', {
      type: options.type ?? 'text',
      value: flow.fields[name],
      placeholder: options.placeholder,
      autocomplete: options.autoComplete === false ? 'off' : undefined,
      'data-testid': testId,
      oninput: (event) => {
        flow.setField(name, (event.target as HTMLInputElement).value);
        options.onInput?.();
      },
    }),
  );
}

function submitButton(label: string, testId: string): { button: HTMLButtonElement; showBusy: (busy: boolean) => void } {
  const button = h('button', { type: 'submit', class: 'kv-button kv-primary kv-block', 'data-testid': testId }, label);
  return {
    button,
    showBusy: (busy) => {
      button.disabled = busy;
      if (busy && button.firstChild?.nodeName !== 'svg') button.prepend(spinnerRingElement(true));
      if (!busy && button.firstChild?.nodeName === 'svg') button.firstChild.remove();
    },
  };
}

/** A child node's binding to its master, with an administrator's sign-in when it replaces a binding. */
function childBindingForm(flow: SignInFlow): View {
  const submit = submitButton(t('auth.childBinding.submit'), 'binding-submit');
  // A binding refused for want of an administrator comes back asking for one.
  const adminUsername = flow.rebinding && field(flow, t('auth.childBinding.adminUsername'), 'adminUsername', 'binding-admin-username', { autoComplete: false });
  const form = h(
    'form',
    {
      class: 'kv-auth-card',
      'data-testid': 'child-binding',
      onsubmit: (event) => {
        event.preventDefault();
        void flow.submitBinding();
      },
    },
    link(`← ${t('auth.childBinding.back')}`, () => void flow.storeRecord(flow.withoutMembers('nodeRole', 'masterAddress', 'nodeName', 'pairingCode'))),
    h('h1', {}, t('auth.childBinding.title')),
    h('p', { class: 'kv-hint' }, t('auth.childBinding.approvalHint')),
    field(flow, t('auth.childBinding.masterAddress'), 'masterAddress', 'binding-master-address', {
      placeholder: t('auth.childBinding.masterAddressPlaceholder'),
    }),
    field(flow, t('auth.childBinding.pairingCode'), 'pairingCode', 'binding-pairing-code'),
    flow.rebinding && h('p', { class: 'kv-hint' }, t('auth.childBinding.rebindHint')),
    adminUsername,
    flow.rebinding && field(flow, t('auth.childBinding.adminPassword'), 'adminPassword', 'binding-admin-password', { type: 'password', autoComplete: false }),
    submit.button,
  );
  const showAlert = alertLine(form, flow);
  return {
    element: form,
    update: () => (submit.showBusy(flow.busy), showAlert()),
    keyboard: adminUsername ? adminUsername.querySelector('input')! : undefined,
  };
}

/** Sign-in, the first administrator and the password reset by recovery code: one form in three modes. */
function credentialsForm(flow: SignInFlow, language: Language): View {
  const mode = flow.mode;
  const title =
    mode === 'reset'
      ? t('auth.login.resetTitle')
      : mode === 'firstRun'
        ? t('auth.login.initAdminTitle')
        : t('auth.login.title', { productName: brandConfig.productName });
  const submitLabel = mode === 'reset' ? t('auth.login.resetSubmit') : mode === 'firstRun' ? t('auth.login.createAndEnter') : t('auth.login.signIn');
  const rules = h('ul');
  const showRules = () => {
    const strength = checkPasswordStrength(mode === 'reset' ? flow.fields.newPassword : flow.fields.password, language);
    rules.replaceChildren(
      ...strength.rules.map((rule) => h('li', { class: rule.passed ? 'kv-passed' : undefined }, `${rule.passed ? '✓' : '•'} ${rule.label}`)),
    );
  };
  const clearAlert = () => {
    if (flow.alert) flow.setAlert('');
  };
  const secret = (label: string, name: keyof SignInFields, testId: string, onInput?: () => void) =>
    field(flow, label, name, testId, { type: 'password', autoComplete: false, onInput: () => (onInput?.(), showRules()) });
  const submit = submitButton(submitLabel, 'auth-submit');
  const form = h(
    'form',
    {
      class: 'kv-auth-card',
      'data-testid': `auth-form-${mode}`,
      onsubmit: (event) => {
        event.preventDefault();
        flow.submit();
      },
    },
    h('div', { class: 'kv-auth-header' }, h('img', { src: brandConfig.logoPath || '/logo.png', alt: '', class: 'kv-logo' }), h('h1', {}, title)),
    field(flow, t('auth.login.username'), 'username', 'username', { autoComplete: false, onInput: clearAlert }),
    ...(mode === 'reset'
      ? [
          field(flow, t('auth.login.recoveryCode'), 'recoveryCode', 'recovery-code', { autoComplete: false, onInput: clearAlert }),
          secret(t('auth.login.newPassword'), 'newPassword', 'new-password'),
          secret(t('auth.login.confirmNewPassword'), 'confirmNewPassword', 'confirm-new-password'),
        ]
      : [
          secret(t('auth.login.password'), 'password', 'password', clearAlert),
          mode === 'firstRun' && secret(t('auth.login.confirmPassword'), 'confirmPassword', 'confirm-password'),
        ]),
    h('div', { class: 'kv-requirements' }, h('p', {}, t('passwordPolicy.requirements')), rules),
    submit.button,
    h(
      'div',
      { class: 'kv-auth-links' },
      mode === 'signIn' && !flow.boundChild && link(t('auth.login.resetMode'), () => flow.switchMode('reset'), 'to-reset'),
      mode === 'reset' && link(t('auth.login.backToLogin'), () => flow.switchMode('signIn'), 'to-sign-in'),
      link(t('auth.login.chooseModeAgain'), () => void flow.clearRecord(), 'choose-mode-again'),
    ),
  );
  showRules();
  const showAlert = alertLine(form, flow);
  return { element: form, update: () => (submit.showBusy(flow.busy), showAlert()) };
}

/**
 * The card of an installation whose user store was lost, in the core's words (the catalogue and the failure texts
 * of the language shown load with it; a late answer lands in a card no longer shown).
 */
function userStoreLostCard(flow: SignInFlow, language: Language): View {
  const message = h('p');
  void shownErrorLater(flow.userStoreLost, language).then((text) => (message.textContent = text));
  return { element: h('div', { class: 'kv-auth-card kv-auth-wide', 'data-testid': 'user-store-lost' }, h('h1', {}, t('auth.userStoreLost.title')), message) };
}

function content(flow: SignInFlow, language: Language): View {
  const record = flow.record;
  if (flow.userStoreLost) return userStoreLostCard(flow, language);
  if (!record.customerMode) {
    return choiceScreen('mode-choice', t('auth.mode.title'), [
      {
        testId: 'mode-personal',
        title: t('auth.mode.personalTitle'),
        description: t('auth.mode.personalDescription'),
        onClick: () => void flow.storeRecord({ ...flow.withoutMembers('nodeRole'), customerMode: 'personal' }),
      },
      {
        testId: 'mode-enterprise',
        title: t('auth.mode.enterpriseTitle'),
        description: t('auth.mode.enterpriseDescription'),
        onClick: () => void flow.storeRecord({ ...record, customerMode: 'enterprise' }),
      },
    ]);
  }
  if (record.customerMode === 'enterprise' && !record.nodeRole) {
    return choiceScreen(
      'enterprise-role-choice',
      t('auth.enterpriseRole.title'),
      [
        {
          testId: 'role-master',
          title: t('auth.enterpriseRole.masterTitle'),
          description: t('auth.enterpriseRole.masterDescription'),
          onClick: () => void flow.storeRecord({ ...record, nodeRole: 'master' }),
        },
        {
          testId: 'role-child',
          title: t('auth.enterpriseRole.childTitle'),
          description: t('auth.enterpriseRole.childDescription'),
          onClick: () => void flow.storeRecord({ ...record, nodeRole: 'child' }),
        },
      ],
      { label: t('auth.enterpriseRole.back'), onClick: () => void flow.clearRecord() },
    );
  }
  if (record.nodeRole === 'child' && !record.masterAddress) return childBindingForm(flow);
  return credentialsForm(flow, language);
}

/** What kind of screen the flow is on: a change of it builds the screen anew. */
function screenKind(flow: SignInFlow, language: Language): string {
  const { customerMode, nodeRole, masterAddress } = flow.record;
  return JSON.stringify([
    language,
    flow.starting,
    Boolean(flow.userStoreLost),
    customerMode,
    nodeRole,
    Boolean(masterAddress),
    flow.mode,
    flow.rebinding,
    flow.boundChild,
  ]);
}

/**
 * Draws the signed-out screens into `container` from `flow` on each call of the returned function; while a session
 * is there, the container is the application's.
 */
export function signedOutScreen(
  container: HTMLElement,
  flow: SignInFlow,
  language: () => Language,
  onLanguageChange: (language: Language) => void,
): () => void {
  let kind = '';
  let view: View | null = null;
  let formShown = false;
  return () => {
    // The application takes the container over once a session is there; it is emptied once for it.
    if (flow.session) {
      if (kind !== 'signed in') container.replaceChildren();
      kind = 'signed in';
      view = null;
      return;
    }
    const next = screenKind(flow, language());
    if (next !== kind) {
      kind = next;
      // A form's disabled button drops the keyboard to the page's body.
      const focused = document.activeElement;
      const formHadKeyboard = formShown && (!focused || focused === document.body || Boolean(view?.element.contains(focused)));
      formShown = !flow.starting;
      if (flow.starting) {
        view = { element: h('div', { class: 'kv-fullscreen-center' }, spinnerBlock()) };
        container.replaceChildren(view.element);
      } else {
        const picker = h(
          'select',
          { 'data-testid': 'language-picker', onchange: (event) => onLanguageChange((event.target as HTMLSelectElement).value as Language) },
          h('option', { value: 'zh-CN' }, t('common.languageNames.zh')),
          h('option', { value: 'en-US' }, t('common.languageNames.en')),
        );
        picker.value = language();
        const hadPicker = document.activeElement?.getAttribute('data-testid') === 'language-picker';
        view = content(flow, language());
        container.replaceChildren(
          h(
            'div',
            { class: 'kv-auth-screen' },
            h('div', { class: 'kv-auth-topbar' }, h('label', { class: 'kv-language-picker' }, h('span', {}, t('common.language')), picker)),
            view.element,
            h('footer', { class: 'kv-auth-footer' }, `${brandConfig.productName} `, versionLine()),
          ),
        );
        // A language switch keeps the keyboard on the picker.
        if (hadPicker) picker.focus();
        else if (formHadKeyboard) view.keyboard?.focus();
      }
    }
    view?.update?.();
  };
}
