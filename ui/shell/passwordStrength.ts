import { signInText } from './signInTexts';
import { currentLanguage, type Language } from './language';

export type PasswordRuleId = 'length' | 'uppercase' | 'lowercase' | 'number' | 'special';

export interface PasswordCheck {
  valid: boolean;
  message: string | null;
  classCount: number;
  rules: Array<{ id: PasswordRuleId; label: string; passed: boolean }>;
}

// The interface's twin of the core's strong-password rule; the core checks again.
export function checkPasswordStrength(password: string, language: Language = currentLanguage()): PasswordCheck {
  const tests: Array<[PasswordRuleId, boolean]> = [
    ['length', password.length >= 8],
    ['uppercase', /[A-Z]/.test(password)],
    ['lowercase', /[a-z]/.test(password)],
    ['number', /[0-9]/.test(password)],
    ['special', /[^A-Za-z0-9]/.test(password)],
  ];
  const rules = tests.map(([id, passed]) => ({
    id,
    label: signInText(`passwordPolicy.rules.${id}`, undefined, language),
    passed,
  }));
  const classCount = tests.slice(1).filter(([, passed]) => passed).length;
  let message: string | null = null;
  if (!tests[0][1]) message = signInText('passwordPolicy.tooShort', undefined, language);
  else if (classCount < 3) message = signInText('passwordPolicy.tooFewClasses', undefined, language);
  return { valid: message === null, message, classCount, rules };
}
