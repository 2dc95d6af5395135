import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { builtInLayers, layerTones, newCustomLayer, splitKeywords, type TopologyLayer } from '../../topology';

interface Props {
  layers: TopologyLayer[];
  onCancel: () => void;
  onSave: (layers: TopologyLayer[]) => void;
}

/** Edits a copy of the layer list; the page stores it on Save. */
export function LayerDialog({ layers, onCancel, onSave }: Props) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState<TopologyLayer[]>(() => layers.map((layer) => ({ ...layer, keywords: [...layer.keywords] })));
  const [typed, setTyped] = useState<Record<string, string>>({});
  const change = (index: number, patch: Partial<TopologyLayer>) =>
    setDraft((current) => current.map((layer, at) => (at === index ? { ...layer, ...patch } : layer)));

  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-topo-layer-dialog" role="dialog" aria-label={t('topology.dialog.title')}>
        <h2>{t('topology.dialog.title')}</h2>
        <table>
          <thead>
            <tr>
              <th>{t('topology.dialog.number')}</th>
              <th>{t('topology.dialog.name')}</th>
              <th>{t('topology.dialog.color')}</th>
              <th>{t('topology.dialog.keywords')}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {draft.map((layer, index) => (
              <tr key={layer.id}>
                <td>{index + 1}</td>
                <td>
                  <input aria-label={t('topology.dialog.name')} value={layer.label} onChange={(event) => change(index, { label: event.target.value })} />
                </td>
                <td>
                  <select aria-label={t('topology.dialog.color')} value={layer.tone} onChange={(event) => change(index, { tone: event.target.value })}>
                    {layerTones.map((tone) => (
                      <option key={tone} value={tone}>
                        {t(`topology.tones.${tone}`)}
                      </option>
                    ))}
                  </select>
                </td>
                <td>
                  <input
                    aria-label={t('topology.dialog.keywords')}
                    placeholder={t('topology.dialog.keywordsHint')}
                    value={typed[layer.id] ?? layer.keywords.join('，')}
                    onChange={(event) => {
                      setTyped((current) => ({ ...current, [layer.id]: event.target.value }));
                      change(index, { keywords: splitKeywords(event.target.value) });
                    }}
                  />
                </td>
                <td>
                  <button
                    type="button"
                    className="kv-button"
                    disabled={draft.length <= 1}
                    onClick={() => setDraft((current) => current.filter((_, at) => at !== index))}
                  >
                    {t('topology.dialog.delete')}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button" onClick={() => setDraft((current) => [...current, newCustomLayer((key) => t(key))])}>
            {t('topology.dialog.add')}
          </button>
          <button
            type="button"
            className="kv-button"
            onClick={() => {
              setTyped({});
              setDraft(builtInLayers((key) => t(key)));
            }}
          >
            {t('topology.dialog.restore')}
          </button>
          <button type="button" className="kv-button" data-dialog-close onClick={onCancel}>
            {t('topology.dialog.cancel')}
          </button>
          <button type="button" className="kv-button kv-primary" onClick={() => onSave(draft)}>
            {t('topology.dialog.save')}
          </button>
        </div>
      </div>
    </div>
  );
}
