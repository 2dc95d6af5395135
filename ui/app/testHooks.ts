// Under the loopback test bridge (never in the desktop window) the browser tests reach the permission gate, the HTTP
// relay client, the model gateway, the monitor commands, the IPAM source settings and the knowledge commands.
// Loaded on its own, and only there, so the desktop's first chunk carries none of it.
import { proxyFetch } from '../shell/proxyFetch';
import * as models from '../workbench/models';
import * as knowledge from '../shell/commands/knowledge';
import * as monitoring from '../shell/commands/monitoring';
import * as ipamSources from '../ipam/sources';
import '../ipam/testHooks';
import { ensurePermission } from '../shell/session';

Object.assign(window, { __kalvenorFrame: { ensurePermission, proxyFetch }, __kalvenorModels: { ...models } });
Object.assign(window, { __kalvenorMonitoring: { ...monitoring } });
Object.assign(window, { __kalvenorIpamSources: { ...ipamSources } });
Object.assign(window, { __kalvenorKnowledge: { ...knowledge } });
