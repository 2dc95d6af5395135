// The paths the agent graph hands a turn to. A run's overrides put a path function in place of the default one;
// each is called with the arguments of the path it replaces.
import type { DeviceRecord } from '../../devices/deviceStore';
import type { ModelGateway } from '../models/gateway';
import { runEnvironmentPath } from '../paths/environment';
import { runGeneralPath } from '../paths/general';
import { runKnowledgePath } from '../paths/knowledge';
import type { PathFunction, PathTools } from './types';

export type PathName = 'general' | 'knowledge' | 'environment' | 'investigation';

export interface PathOverrides {
  general?: typeof runGeneralPath;
  knowledge?: typeof runKnowledgePath;
  environment?: typeof runEnvironmentPath;
  investigation?: typeof import('../diagnosis/investigation').runInvestigation;
}

const runOptions = (tools: PathTools) => ({
  onEvent: (event: Record<string, unknown>) => tools.emit(event as never),
  signal: tools.signal,
  modelRoleOptions: tools.modelRoleOptions,
  modelSilence: tools.modelSilence,
});

/** The graph's step into each path: the path's own arguments built from what the graph holds. */
export function graphPaths(overrides: PathOverrides = {}): Record<PathName, PathFunction> {
  return {
    general: (query, context, tools) => (overrides.general ?? runGeneralPath)(query, context, tools.aiConfig, {}, runOptions(tools)),
    knowledge: (query, context, tools) =>
      (overrides.knowledge ?? runKnowledgePath)(query, context, tools.aiConfig, tools.knowledgePolicy, {}, runOptions(tools)),
    environment: async (query, context, tools) => {
      // The stores behind the adapters load with the first environment turn.
      const { environmentDependencies } = await import('../paths/environmentDeps');
      const deps = environmentDependencies((context.availableDevices ?? []) as DeviceRecord[]);
      return (overrides.environment ?? runEnvironmentPath)(query, context, deps, {
        emit: (event) => tools.emit(event as never),
        runState: tools.runState,
        gateway: tools.gateway as ModelGateway,
        signal: tools.signal,
      });
    },
    investigation: async (query, context, tools) => {
      const [{ environmentDependencies }, { runInvestigation }, { runSnapshotRepository }] = await Promise.all([
        import('../paths/environmentDeps'),
        import('../diagnosis/investigation'),
        import('../persistence'),
      ]);
      const deps = environmentDependencies((context.availableDevices ?? []) as DeviceRecord[]);
      return (overrides.investigation ?? runInvestigation)(
        query,
        context,
        { ...deps, repository: runSnapshotRepository, modelGateway: tools.gateway as ModelGateway },
        { emit: (event) => tools.emit(event as never), signal: tools.signal },
      );
    },
  };
}
