// The workbench's functions as the browser tests reach them, installed by ui/app under the loopback test bridge only.
// The agent graph and its saver stay behind dynamic imports so the page still loads it on first use only.
import * as analyzers from './analyzers';
import { storedTextIn } from './analyzers/wording';
import * as completion from './completion';
import { buildCandidates, chooseAction, scoreOf } from './diagnosis/candidates';
import { SCENARIOS, detectScenario, liveReadCommand } from './diagnosis/data';
import { addressMatches, executeBuiltIn } from './diagnosis/executors';
import { initialRunState, resolveObjective, resolveObjectiveByRules } from './diagnosis/objective';
import { analyzeCapability } from './evidence/capability';
import { objectiveCoverage, verifyClaims } from './evidence/claims';
import { analyzeInvestigation, analyzersOf } from './evidence/investigation';
import * as capabilities from './capabilities';
import { correctReadCommand, decideApprovalCard, runAnswerScript } from './approvals';
import { isReadOnlyCommand } from './adapters/readOnly';
import { freshnessByAge } from './adapters/toolResult';
import * as gate from './gate';
import { checkFidelity, rebuildAnswer } from './knowledge/fidelity';
import { liveReadBindings, matchLiveRead } from './liveRead/catalogue';
import { composeAnswer } from './paths/composeAnswer';
import { resolveDevice } from './paths/deviceResolution';
import { ModelGateway } from './models/gateway';
import * as roles from './models/roles';
import * as redaction from './redaction';
import { workbenchRouter } from './router';
import { runBudget } from './graph/budget';
import * as routing from './routing';
import { schemas } from './schemas';
import * as pageSessions from './page/sessions';
import * as pageTurn from './page/turn';
import * as pageRuns from './page/runs';
import { markdownWork, parseMarkdown, safeHref } from './page/markdown';
import { workerTraffic } from './persistence/serialise';
import { exportNote } from './page/exportNote';
import * as contextAssembly from './context';
import * as memoryGovernance from './memory';

const graph = () => import('./graph/mainGraph');
const generalPath = () => import('./paths/general');
const knowledgePath = () => import('./paths/knowledge');
const environmentPath = () => import('./paths/environment');
const environmentDeps = () => import('./paths/environmentDeps');
const knowledgeSearch = () => import('./knowledge/search');
const persistence = () => import('./persistence');
const investigation = () => import('./diagnosis/investigation');
const configAnalysis = () => import('./config-analysis');

export function installWorkbenchHooks() {
  Object.assign(window, {
    __kalvenorWorkbench: {
      ...pageSessions,
      ...pageTurn,
      ...pageRuns,
      parseMarkdown,
      markdownWork,
      workerTraffic,
      safeHref,
      exportNote,
      ...contextAssembly,
      ...memoryGovernance,
      ...redaction,
      ...roles,
      ...routing,
      ...capabilities,
      ...gate,
      decideApprovalCard,
      correctReadCommand,
      runAnswerScript,
      ...analyzers,
      storedTextIn,
      ...completion,
      verifyClaims,
      objectiveCoverage,
      analyzeInvestigation,
      analyzeCapability,
      analyseConfiguration: async (...args: Parameters<Awaited<ReturnType<typeof configAnalysis>>['analyseConfiguration']>) =>
        (await configAnalysis()).analyseConfiguration(...args),
      packChunks: async (...args: Parameters<Awaited<ReturnType<typeof configAnalysis>>['packChunks']>) => (await configAnalysis()).packChunks(...args),
      mergeFailures: async (...args: Parameters<Awaited<ReturnType<typeof configAnalysis>>['mergeFailures']>) =>
        (await configAnalysis()).mergeFailures(...args),
      semanticAnalyzers: async (...args: Parameters<Awaited<ReturnType<typeof configAnalysis>>['semanticAnalyzers']>) =>
        (await configAnalysis()).semanticAnalyzers(...args),
      analyzersOf,
      SCENARIOS,
      detectScenario,
      liveReadCommand,
      resolveObjective,
      resolveObjectiveByRules,
      initialRunState,
      buildCandidates,
      chooseAction,
      scoreOf,
      addressMatches,
      executeBuiltIn,
      runInvestigation: async (...args: Parameters<Awaited<ReturnType<typeof investigation>>['runInvestigation']>) =>
        (await investigation()).runInvestigation(...args),
      updateHypotheses: async (...args: Parameters<Awaited<ReturnType<typeof investigation>>['updateHypotheses']>) =>
        (await investigation()).updateHypotheses(...args),
      isReadOnlyCommand,
      freshnessByAge,
      matchLiveRead,
      liveReadBindings,
      resolveDevice,
      composeAnswer,
      checkFidelity,
      rebuildAnswer,
      runGeneralPath: async (...args: Parameters<Awaited<ReturnType<typeof generalPath>>['runGeneralPath']>) => (await generalPath()).runGeneralPath(...args),
      continueGeneralPath: async (...args: Parameters<Awaited<ReturnType<typeof generalPath>>['continueGeneralPath']>) =>
        (await generalPath()).continueGeneralPath(...args),
      runKnowledgePath: async (...args: Parameters<Awaited<ReturnType<typeof knowledgePath>>['runKnowledgePath']>) =>
        (await knowledgePath()).runKnowledgePath(...args),
      embedQuery: async (texts: string[]) => (await knowledgeSearch()).embedQuery(texts),
      searchKnowledge: async (...args: Parameters<Awaited<ReturnType<typeof knowledgeSearch>>['searchKnowledge']>) =>
        (await knowledgeSearch()).searchKnowledge(...args),
      runEnvironmentPath: async (...args: Parameters<Awaited<ReturnType<typeof environmentPath>>['runEnvironmentPath']>) =>
        (await environmentPath()).runEnvironmentPath(...args),
      environmentDependencies: async (...args: Parameters<Awaited<ReturnType<typeof environmentDeps>>['environmentDependencies']>) =>
        (await environmentDeps()).environmentDependencies(...args),
      runSnapshotRepository: {
        saveCheckpoint: async (state: unknown) => (await persistence()).runSnapshotRepository.saveCheckpoint(state),
        getCheckpoint: async (runId: string) => (await persistence()).runSnapshotRepository.getCheckpoint(runId),
      },
      WorkbenchCheckpointSaver: async () => new (await persistence()).WorkbenchCheckpointSaver(),
      ModelGateway,
      workbenchRouter,
      schemas,
      runWorkbenchMainGraph: async (...args: Parameters<Awaited<ReturnType<typeof graph>>['runWorkbenchMainGraph']>) =>
        (await graph()).runWorkbenchMainGraph(...args),
      projectLeafResultToGraphState: async (...args: Parameters<Awaited<ReturnType<typeof graph>>['projectLeafResultToGraphState']>) =>
        (await graph()).projectLeafResultToGraphState(...args),
      graphBudgetPartialResult: async (...args: Parameters<Awaited<ReturnType<typeof graph>>['graphBudgetPartialResult']>) =>
        (await graph()).graphBudgetPartialResult(...args),
      runBudget,
    },
  });
}
