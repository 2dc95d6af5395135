// The paths the agent graph hands a turn to; run options may put any path in place.
import type { DeviceRecord } from '../../devices/deviceStore';
import type { ModelGateway } from '../models/gateway';
import { runEnvironmentPath } from '../paths/environment';
import { runGeneralPath } from '../paths/general';
import { runKnowledgePath } from '../paths/knowledge';
import type { PathFunction, PathTools } from './types';

const runOptions = (tools: PathTools) => ({
  onEvent: (event: Record<string, unknown>) => tools.emit(event as never),
  signal: tools.signal,
  modelRoleOptions: tools.modelRoleOptions,
});

export const defaultPaths: Record<'general' | 'knowledge' | 'environment' | 'investigation', PathFunction> = {
  general: (query, context, tools) => runGeneralPath(query, context, tools.aiConfig, {}, runOptions(tools)),
  knowledge: (query, context, tools) => runKnowledgePath(query, context, tools.aiConfig, tools.knowledgePolicy, {}, runOptions(tools)),
  environment: async (query, context, tools) => {
    // The stores behind the adapters load with the first environment turn.
    const { environmentDependencies } = await import('../paths/environmentDeps');
    const deps = environmentDependencies((context.availableDevices ?? []) as DeviceRecord[]);
    return runEnvironmentPath(query, context, deps, { emit: (event) => tools.emit(event as never), runState: tools.runState, gateway: tools.gateway as ModelGateway, signal: tools.signal });
  },
  investigation: async (query, context, tools) => {
    const [{ environmentDependencies }, { runInvestigation }, { runSnapshotRepository }] = await Promise.all([
      import('../paths/environmentDeps'), import('../diagnosis/investigation'), import('../persistence'),
    ]);
    const deps = environmentDependencies((context.availableDevices ?? []) as DeviceRecord[]);
    return runInvestigation(query, context, { ...deps, repository: runSnapshotRepository, modelGateway: tools.gateway as ModelGateway }, {
      emit: (event) => tools.emit(event as never), signal: tools.signal,
    });
  },
};
