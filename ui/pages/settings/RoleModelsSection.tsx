import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { type ChatProviderConfig, DEFAULT_CONTEXT_WINDOW_TOKENS, DEFAULT_MAX_TOKENS } from '../../workbench/models/registry';
import {
  MODEL_ROLES,
  type ModelRole,
  readRoleSettings,
  resolveRoleBudget,
  ROLE_DEFAULTS,
  type RoleOverride,
  type RoleSettings,
  writeRoleSettings,
} from '../../workbench/models/roles';
import { getActiveModelConfig, loadProviderConfigs } from '../../workbench/models/store';

type NumberField = 'timeoutMs' | 'maxContextTokens' | 'reasoningTokens' | 'maxOutputTokens';

/** Each role as the rows show it: its defaults with the stored overrides on top. */
function initialRows(stored: RoleSettings): RoleSettings {
  return Object.fromEntries(MODEL_ROLES.map((role) => [role, { ...ROLE_DEFAULTS[role], ...stored[role] }]));
}

/** The workbench role models section under the chat provider form. */
export function RoleModelsSection() {
  const { t, i18n } = useTranslation();
  const [rows, setRows] = useState<RoleSettings>(() => initialRows(readRoleSettings()));
  const [providers, setProviders] = useState<Record<string, ChatProviderConfig>>({});
  const [active, setActive] = useState<ChatProviderConfig | null>(null);

  useEffect(() => {
    let live = true;
    void loadProviderConfigs()
      .then((loaded) => live && setProviders(loaded))
      .catch(() => undefined);
    void getActiveModelConfig()
      .then((config) => live && setActive(config ?? null))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  const budgets = useMemo(
    () =>
      Object.fromEntries(
        MODEL_ROLES.map((role) => {
          const { providerKey, ...override } = rows[role] ?? {};
          const provider = (providerKey && providers[providerKey]) || active;
          try {
            return [role, provider ? resolveRoleBudget({ provider, role, override }) : undefined];
          } catch {
            return [role, undefined];
          }
        }),
      ),
    [rows, providers, active],
  );

  const update = (role: ModelRole, change: Partial<RoleOverride>) =>
    setRows((current) => {
      const next: RoleOverride = { ...current[role], ...change };
      for (const key of Object.keys(next) as Array<keyof RoleOverride>) if (next[key] === undefined) delete next[key];
      return { ...current, [role]: next };
    });
  const numberInput = (role: ModelRole, field: NumberField, min: number, max: number, placeholder: string, scale = 1) => {
    const value = rows[role]?.[field];
    return (
      <input
        type="number"
        min={min}
        max={max}
        placeholder={placeholder}
        value={value === undefined ? '' : value / scale}
        data-testid={`role-${role}-${field}`}
        onChange={(event) => {
          const text = event.target.value.trim();
          update(role, { [field]: text === '' ? undefined : Math.round(Number(text) * scale) });
        }}
      />
    );
  };
  const format = (value: number) => value.toLocaleString(i18n.language);

  const save = () => {
    try {
      writeRoleSettings(rows);
      showToast(t('models.roles.saved'));
    } catch {
      showNotice({ title: t('models.roles.noticeTitle'), message: t('models.roles.invalid') });
    }
  };

  return (
    <section className="kv-section kv-models-roles" data-testid="models-roles">
      <h3>{t('models.roles.title')}</h3>
      <p className="kv-hint">{t('models.roles.note', { context: format(DEFAULT_CONTEXT_WINDOW_TOKENS), output: format(DEFAULT_MAX_TOKENS) })}</p>
      <p className="kv-hint">{t('models.roles.reuse')}</p>
      <table className="kv-table">
        <thead>
          <tr>
            {(['role', 'model', 'timeout', 'context', 'reasoning', 'output', 'input'] as const).map((column) => (
              <th key={column}>{t(`models.roles.columns.${column}`)}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {MODEL_ROLES.map((role) => {
            const budget = budgets[role];
            return (
              <tr key={role} data-testid={`role-row-${role}`}>
                <td>{t(`models.roles.names.${role}`)}</td>
                <td>
                  <select
                    value={rows[role]?.providerKey ?? ''}
                    data-testid={`role-${role}-provider`}
                    onChange={(event) => update(role, { providerKey: event.target.value || undefined })}
                  >
                    <option value="">{t('models.roles.inherit')}</option>
                    {Object.entries(providers).map(([key, config]) => (
                      <option key={key} value={key}>
                        {`${config.provider} · ${config.modelName}`}
                      </option>
                    ))}
                  </select>
                </td>
                <td>{numberInput(role, 'timeoutMs', 1, 900, '', 1000)}</td>
                <td>{numberInput(role, 'maxContextTokens', 1024, 2097152, budget ? String(budget.modelContextTokens) : t('models.roles.inheritShort'))}</td>
                <td>{numberInput(role, 'reasoningTokens', 0, 32768, '')}</td>
                <td>{numberInput(role, 'maxOutputTokens', 128, 262144, budget ? String(budget.effectiveOutputTokens) : '')}</td>
                <td data-testid={`role-${role}-input`}>{budget ? format(budget.effectiveInputTokens) : '—'}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <div className="kv-button-row">
        <button type="button" className="kv-button kv-primary" onClick={save} data-testid="roles-save">
          {t('models.roles.save')}
        </button>
      </div>
    </section>
  );
}
