import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ChatModelsPane } from './ChatModelsPane';
import { EmbeddingPane, RerankerPane } from './RetrievalModelPanes';
import { RoleModelsSection } from './RoleModelsSection';
import './models.css';

const subtabs = ['chat', 'embedding', 'reranker'] as const;
type Subtab = (typeof subtabs)[number];

/** The models tab of the Settings Center: chat providers, the embedding model and the reranker. */
export function ModelsTab() {
  const { t } = useTranslation();
  const [subtab, setSubtab] = useState<Subtab>('chat');
  return (
    <div className="kv-models" data-testid="models-tab">
      <nav className="kv-models-subtabs" role="tablist">
        {subtabs.map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={id === subtab}
            className={id === subtab ? 'kv-button kv-primary' : 'kv-button'}
            onClick={() => setSubtab(id)}
            data-testid={`models-subtab-${id}`}
          >
            {t(`models.tab.subtabs.${id}`)}
          </button>
        ))}
      </nav>
      {subtab === 'chat' && <ChatModelsPane />}
      {subtab === 'chat' && <RoleModelsSection />}
      {subtab === 'embedding' && <EmbeddingPane />}
      {subtab === 'reranker' && <RerankerPane />}
    </div>
  );
}
