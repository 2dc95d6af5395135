import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { app } from '../../shell/native';

type VersionState = { kind: 'loading' } | { kind: 'ready'; version: string } | { kind: 'failed'; error: string };

/** The first page: shows the version that the core reports. */
export default function HomePage() {
  const { t } = useTranslation();
  const [state, setState] = useState<VersionState>({ kind: 'loading' });

  useEffect(() => {
    let alive = true;
    app
      .getVersion()
      .then((version) => alive && setState({ kind: 'ready', version }))
      .catch((error: string) => alive && setState({ kind: 'failed', error }));
    return () => {
      alive = false;
    };
  }, []);

  return (
    <main style={{ fontFamily: 'sans-serif', padding: '2rem' }}>
      <h1>{t('home.title')}</h1>
      <p data-testid="app-version">
        {state.kind === 'loading' && t('common.loading')}
        {state.kind === 'ready' && t('home.version', { version: state.version })}
        {state.kind === 'failed' && t('home.versionUnavailable', { error: state.error })}
      </p>
    </main>
  );
}
