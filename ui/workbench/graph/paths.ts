// The paths the agent graph hands a turn to; run options may put any path in place. The investigation path
// arrives with the diagnosis work; until then its node fails plainly.
import type { DeviceRecord } from '../../devices/deviceStore';
import { runEnvironmentPath } from '../paths/environment';
import { runGeneralPath } from '../paths/general';
import { runKnowledgePath } from '../paths/knowledge';
import type { PathFunction, PathTools } from './types';

const runOptions = (tools: PathTools) => ({
  onEvent: (event: Record<string, unknown>) => tools.emit(event as never),
  signal: tools.signal,
  modelRoleOptions: tools.modelRoleOptions,
});

const missing = (name: string): PathFunction => async () => {
  throw new Error(`工作台${name}路径尚未提供`);
};

export const defaultPaths: Record<'general' | 'knowledge' | 'environment' | 'investigation', PathFunction> = {
  general: (query, context, tools) => runGeneralPath(query, context, tools.aiConfig, {}, runOptions(tools)),
  knowledge: (query, context, tools) => runKnowledgePath(query, context, tools.aiConfig, tools.knowledgePolicy, {}, runOptions(tools)),
  environment: async (query, context, tools) => {
    // The stores behind the adapters load with the first environment turn.
    const { environmentDependencies } = await import('../paths/environmentDeps');
    const deps = environmentDependencies((context.availableDevices ?? []) as DeviceRecord[]);
    return runEnvironmentPath(query, context, deps, { emit: (event) => tools.emit(event as never), runState: tools.runState });
  },
  investigation: missing('诊断'),
};
