import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  defaultInspectionTemplate,
  inspectionPromptVariables,
  loadInspectionPromptSettings,
  saveInspectionPromptSettings,
} from '../../../workbench/inspection/prompts';
import type { TemplateKind } from '../../../workbench/inspection/templates';
import { showToast } from '../../../shell/toast';

const FIELD = { network: 'networkTemplate', linux: 'linuxTemplate', collection: 'collectionTemplate' } as const;

/** The editor of the three inspection prompt templates of the current language. */
export function InspectionPromptEditor({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [templates, setTemplates] = useState(() => loadInspectionPromptSettings());
  const [kind, setKind] = useState<TemplateKind>('network');
  const field = FIELD[kind];
  const setText = (text: string) => setTemplates((old) => ({ ...old, [field]: text }));
  const variables = inspectionPromptVariables().filter((v) => v.scope === 'all' || v.scope === kind);
  const save = () => {
    saveInspectionPromptSettings(templates);
    showToast(t('inspection.prompts.saved'));
    onClose();
  };
  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-prompt-editor" role="dialog" aria-modal="true" aria-label={t('inspection.prompts.title')} data-testid="prompt-editor">
        <h2>{t('inspection.prompts.title')}</h2>
        <div className="kv-tabs" role="tablist">
          {(Object.keys(FIELD) as TemplateKind[]).map((key) => (
            <button
              key={key}
              type="button"
              role="tab"
              aria-selected={kind === key}
              className={kind === key ? 'kv-tab kv-active' : 'kv-tab'}
              onClick={() => setKind(key)}
              data-testid={`prompt-tab-${key}`}
            >
              {t(`inspection.prompts.tabs.${key}`)}
            </button>
          ))}
        </div>
        <div className="kv-prompt-body">
          <label className="kv-field">
            {t('inspection.prompts.template')}
            <textarea value={templates[field]} onChange={(e) => setText(e.target.value)} data-testid="prompt-text" />
          </label>
          <div>
            <strong>{t('inspection.prompts.variables')}</strong>
            <div className="kv-prompt-variables">
              {variables.map((v) => (
                <button
                  key={v.key}
                  type="button"
                  className="kv-link"
                  onClick={() => setText(`${templates[field]}\n\n{{${v.key}}}`)}
                  data-testid={`prompt-variable-${v.key}`}
                >
                  <code>{`{{${v.key}}}`}</code> {v.description}
                </button>
              ))}
            </div>
            <p className="kv-hint">{t('inspection.prompts.note')}</p>
          </div>
        </div>
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" onClick={() => setText(defaultInspectionTemplate(kind))} data-testid="prompt-reset">
            {t('inspection.prompts.reset')}
          </button>
          <button type="button" className="kv-button" data-dialog-close onClick={onClose} data-testid="prompt-cancel">
            {t('inspection.prompts.cancel')}
          </button>
          <button type="button" className="kv-button kv-primary" onClick={save} data-testid="prompt-save">
            {t('inspection.prompts.save')}
          </button>
        </div>
      </div>
    </div>
  );
}
