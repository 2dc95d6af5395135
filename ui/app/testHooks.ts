// Every function the browser tests reach, as window.__kalvenor<Domain>. main.tsx loads this module under the loopback
// test bridge only (never in the desktop window) and before the interface shows anything, so the desktop's chunks
// carry none of it and no page installs a hook of its own.
import * as collectionEngine from '../collection/engine';
import * as ipamDiscovery from '../collection/ipamDiscovery';
import * as collectionParsers from '../collection/parsers';
import * as collectionReport from '../collection/report';
import * as collectionStack from '../collection/stack';
import * as collectionViews from '../collection/views';
import * as devices from '../devices';
import { deviceStore } from '../devices';
import { clearDraft, readDraft, saveDraft } from '../devices/batchDraft';
import * as commandEditor from '../devices/commandEditor';
import * as commandSets from '../devices/commandSets';
import { diffConfigs, formatConfigDiff } from '../devices/configDiff';
import { buildRollbackFile } from '../devices/configVersions';
import * as connectionTemplates from '../devices/connectionTemplates';
import * as deviceCommands from '../devices/deviceCommands';
import * as deviceCsv from '../devices/deviceCsv';
import * as monitoringClient from '../devices/monitoringClient';
import * as ipamPage from '../ipam/page';
import * as ipamSources from '../ipam/sources';
import * as spreadsheet from '../ipam/spreadsheet';
import * as vaultSync from '../knowledge/vaultSync';
import { setStandingInterval } from '../enterprise';
import * as devicePage from '../operations/devicePage';
import * as netboxSync from '../operations/netboxSync';
import * as inventoryHandOver from '../operations/inventoryHandOver';
import * as batchRuntimeModule from '../pages/batch-deploy/batchRuntime';
import { batchRuntime } from '../pages/batch-deploy/batchRuntime';
import * as batchView from '../pages/batch-deploy/batchView';
import * as knowledge from '../shell/commands/knowledge';
import * as monitoring from '../shell/commands/monitoring';
import { app, dialog, fs, invoke, listen, opener, process, Store, updater, window as windowControl } from '../shell/native';
import { proxyFetch } from '../shell/proxyFetch';
import { loadPageTexts } from '../shell/i18n';
import { ensurePermission } from '../shell/session';
import { computeNextRunAt, formatCadence } from '../shell/settings';
import * as topology from '../topology';
import * as trace from '../trace';
import * as topologyAdapter from '../workbench/adapters/topology';
import * as inspection from '../workbench/inspection';
import * as inspectionAnalyses from '../workbench/inspection/analyses';
import * as inspectionHealth from '../workbench/inspection/health';
import * as inspectionPrompts from '../workbench/inspection/prompts';
import * as inspectionReport from '../workbench/inspection/reportMarkdown';
import * as inspectionRoles from '../workbench/inspection/roles';
import * as inspectionRuntime from '../workbench/inspection/runtime';
import * as models from '../workbench/models';
import { installWorkbenchHooks } from '../workbench/testHooks';

// The device page's template appliers, built as the page builds its own.
const templateApplier = connectionTemplates.createTemplateApplier({
  store: deviceStore,
  runAutomatedCollection: (list, title) => inventoryHandOver.runAutomatedCollection(list, title),
});

// The tests call the pages' functions directly, before or without the signed-in frame that loads the pages' texts
// in the app: they get them as a session would, before any hook is there (a test that waits for a hook finds
// the texts in).
await loadPageTexts();

Object.assign(window, {
  __kalvenorNative: { invoke, listen, Store, fs, dialog, opener, window: windowControl, app, process, updater },
  __kalvenorFrame: { ensurePermission, proxyFetch },
  __kalvenorModels: { ...models },
  __kalvenorMonitoring: { ...monitoring },
  __kalvenorKnowledge: { ...knowledge },
  __kalvenorKnowledgeBase: { ...vaultSync },
  __kalvenorDevices: {
    ...devices,
    ...deviceStore,
    ...commandSets,
    ...deviceCommands,
    ...deviceCsv,
    ...inventoryHandOver,
    ...devicePage,
    ...monitoringClient,
    ...netboxSync,
  },
  __kalvenorTemplates: {
    sshTemplateToConfig: connectionTemplates.sshTemplateToConfig,
    telnetTemplateToConfig: connectionTemplates.telnetTemplateToConfig,
    snmpTemplateToConfig: connectionTemplates.snmpTemplateToConfig,
    ...templateApplier,
    applyCommandProfile: commandEditor.applyCommandProfile,
  },
  __kalvenorCollection: { ...collectionParsers, ...collectionStack, ...collectionEngine, ...collectionReport, ...collectionViews },
  __kalvenorConfigHistory: { diffConfigs, formatConfigDiff, buildRollbackFile, computeNextRunAt, formatCadence },
  __kalvenorInspection: {
    ...inspectionRoles,
    ...inspectionPrompts,
    ...inspectionHealth,
    ...inspectionRuntime,
    ...inspectionAnalyses,
    ...inspectionReport,
    ...inspection,
    runtime: inspection.inspectionTaskRuntime,
  },
  // The link relations and the topology graph, and the workbench's topology adapter beside them.
  __kalvenorTopology: { ...topology, ...topologyAdapter },
  __kalvenorIpam: { ...spreadsheet, ...ipamDiscovery, ...ipamPage },
  __kalvenorIpamSources: { ...ipamSources },
  // `panel` is the endpoint trace panel the IPAM page shows, once it is open.
  __kalvenorTrace: {
    ...trace,
    get panel() {
      return trace.newestTracePanel();
    },
  },
  // How often a signed-in child asks its master about itself and its user.
  __kalvenorEnterprise: { setStandingInterval },
  __kalvenorBatch: { ...batchRuntimeModule, ...batchRuntime, ...batchView, readDraft, saveDraft, clearDraft, deviceStore },
});
installWorkbenchHooks();
