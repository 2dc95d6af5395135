import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './frame.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

// The static loading screen of index.html goes once the application runs.
setTimeout(() => (window as { __kalvenorHideSplash?: () => void }).__kalvenorHideSplash?.(), 100);
