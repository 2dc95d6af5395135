import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './frame.css';
import { hasCore, isDesktop } from '../shell/native';

function render() {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  // The static loading screen of index.html goes once the application runs.
  setTimeout(() => (window as { __kalvenorHideSplash?: () => void }).__kalvenorHideSplash?.(), 100);
}

// Under the test bridge the browser tests' functions are in place before the interface shows anything.
if (hasCore && !isDesktop) {
  import('./testHooks').then(render, (error: unknown) => {
    console.error(error);
    render();
  });
} else {
  render();
}
