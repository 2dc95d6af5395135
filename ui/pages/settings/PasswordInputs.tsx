import { checkPasswordStrength } from '../../shell/passwordStrength';

export function PasswordChips({ password }: { password: string }) {
  const { rules } = checkPasswordStrength(password);
  return (
    <ul className="kv-requirements">
      {rules.map((rule) => (
        <li key={rule.id} className={rule.passed ? 'kv-passed' : undefined}>
          {rule.passed ? '✓' : '•'} {rule.label}
        </li>
      ))}
    </ul>
  );
}

export function PasswordField(props: { value: string; placeholder: string; onChange: (value: string) => void }) {
  return (
    <div className="kv-field">
      <input type="password" value={props.value} placeholder={props.placeholder} onChange={(event) => props.onChange(event.target.value)} />
    </div>
  );
}
