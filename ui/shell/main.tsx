import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { initI18n } from '../locales';
import HomePage from '../pages/home/HomePage';

async function start() {
  const i18n = await initI18n('zh-CN');
  document.documentElement.lang = i18n.language;
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <HomePage />
    </StrictMode>,
  );
}

void start();
