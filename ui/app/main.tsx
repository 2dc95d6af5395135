import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './frame.css';
import { hasCore, isDesktop } from '../shell/native';
import { proxyFetch } from '../shell/proxyFetch';
import * as models from '../workbench/models';
import * as knowledge from '../shell/commands/knowledge';
import * as monitoring from '../shell/commands/monitoring';
import * as ipamSources from '../ipam/sources';
import '../ipam/testHooks';
import { ensurePermission } from '../shell/session';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

// The static loading screen of index.html goes once the application runs.
setTimeout(() => (window as { __kalvenorHideSplash?: () => void }).__kalvenorHideSplash?.(), 100);

// Under the loopback test bridge (never in the desktop window) the browser tests reach the permission gate, the HTTP
// relay client, the model gateway, the monitor commands, the IPAM source settings and the knowledge commands.
if (hasCore && !isDesktop) {
  Object.assign(window, { __kalvenorFrame: { ensurePermission, proxyFetch }, __kalvenorModels: { ...models } });
  Object.assign(window, { __kalvenorMonitoring: { ...monitoring } });
  Object.assign(window, { __kalvenorIpamSources: { ...ipamSources } });
  Object.assign(window, { __kalvenorKnowledge: { ...knowledge } });
}
