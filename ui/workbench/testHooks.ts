// Under the loopback test bridge (test runs only) the browser tests reach the workbench's functions here.
// The agent graph and its saver stay behind dynamic imports so the page still loads it on first use only.
import { hasCore, isDesktop } from '../shell/native';
import * as capabilities from './capabilities';
import { ModelGateway } from './models/gateway';
import * as roles from './models/roles';
import * as redaction from './redaction';
import { workbenchRouter } from './router';
import * as routing from './routing';
import { schemas } from './schemas';

const graph = () => import('./graph/mainGraph');
const persistence = () => import('./persistence');

if (hasCore && !isDesktop && typeof window !== 'undefined') {
  Object.assign(window, {
    __kalvenorWorkbench: {
      ...redaction,
      ...roles,
      ...routing,
      ...capabilities,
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
      runBudget: async (...args: Parameters<Awaited<ReturnType<typeof graph>>['runBudget']>) => (await graph()).runBudget(...args),
    },
  });
}
