import { MemorySaver } from '@langchain/langgraph/web';
import { describe, expect, it } from 'vitest';
import type { DeviceRecord } from '../../devices/deviceStore';
import { createSshAdapter } from '../adapters/environment';
import { defaultProviderConfig } from '../models/registry';
import { type EnvironmentDependencies, runEnvironmentPath } from '../paths/environment';
import type { RouteDecision } from '../schemas';
import { runWorkbenchMainGraph, type WorkbenchOverrides } from './mainGraph';
import type { WorkbenchTurnContext } from './types';

// Live reads through the whole graph: a decision counts only for the pending request its own run raised.
describe('approvals bound to the run', () => {
  const aiConfig = { ...defaultProviderConfig('custom'), apiKey: 'k', baseUrl: 'http://127.0.0.1:9/v1', modelName: 'm' };
  const devices: DeviceRecord[] = [{ id: 'd1', name: 'core-sw1', ip: '10.0.0.1', vendor: '华为', sshConfig: { host: '10.0.0.1' } }];
  const query = '查看 core-sw1 的版本信息 实时状态';

  function harness() {
    const ran: string[] = [];
    const deps = {
      ssh: createSshAdapter(
        async () => devices,
        async (_device, command) => (ran.push(command), { success: true, output: 'VRP 8.1', timestamp: new Date().toISOString() }),
      ),
      repository: { saveCheckpoint: async () => undefined },
      insertArtifact: async () => 1,
    } as unknown as EnvironmentDependencies;
    const saver = new MemorySaver();
    const overrides: WorkbenchOverrides = {
      router: async (): Promise<RouteDecision> => ({
        mode: 'environment',
        requestType: 'environment_query',
        entities: { device: ['d1'] },
        requestedCapabilities: ['terminal.live.read'],
        confidence: 0.9,
        reasonCodes: ['t'],
      }),
      environment: (q, ctx, _deps, options) => runEnvironmentPath(q, ctx, deps, { runState: options?.runState }),
      checkpointer: saver,
      runPersistence: false,
    };
    const turn = (over: Partial<WorkbenchTurnContext> = {}) =>
      runWorkbenchMainGraph(
        query,
        { sessionId: 's', conversationHistory: [], selectedKnowledgeScopes: [], availableDevices: devices, ...over },
        aiConfig,
        {},
        overrides,
      );
    return { ran, turn };
  }

  it('runs an approved read once; a replay, a carried id and a foreign id ask again', async () => {
    const { ran, turn } = harness();
    const first = await turn({ workbenchRunId: 'run-1' });
    const actionId = (first.approvals[0] as any).payload.actionId;
    expect(first.status).toBe('approval_pending');

    // A new run whose first turn carries the id it could compute.
    const carried = await turn({ workbenchRunId: 'run-2', approvedActionIds: [actionId] });
    expect(carried.status).toBe('approval_pending');
    // A decision naming something else leaves the request pending.
    expect((await turn({ workbenchRunId: 'run-1', approvedActionIds: ['action:ssh.read:other'] })).status).toBe('approval_pending');
    expect(ran).toEqual([]);

    const approved = await turn({ workbenchRunId: 'run-1', approvedActionIds: [actionId] });
    expect(approved.status).toBe('ok');
    expect(ran).toEqual(['display version']);

    const replay = await turn({ workbenchRunId: 'run-1', approvedActionIds: [actionId] });
    expect(replay.status).toBe('approval_pending');
    expect((replay.approvals[0] as any).approvalId).toBe(`approval:run-1:${actionId}:2`);
    expect(ran).toEqual(['display version']);
  });

  it('answers a rejection of the pending request without running it, and ignores one of another run', async () => {
    const { ran, turn } = harness();
    const first = await turn({ workbenchRunId: 'run-3' });
    const actionId = (first.approvals[0] as any).payload.actionId;
    expect((await turn({ workbenchRunId: 'run-4', rejectedActionIds: [actionId] })).status).toBe('approval_pending');
    const rejected = await turn({ workbenchRunId: 'run-3', rejectedActionIds: [actionId] });
    expect(rejected.answer).toBe('用户已拒绝对 core-sw1 执行只读 SSH，未执行任何实时命令。');
    expect(ran).toEqual([]);
  });
});
