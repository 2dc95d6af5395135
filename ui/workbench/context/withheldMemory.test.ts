// What the general path's model is sent after an earlier turn stored device facts: everything on a normal turn,
// nothing collected from devices on a turn where the operator forbids querying them.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { WorkbenchSession } from '../../shell/workbenchSessions';
import { runWorkbenchMainGraph } from '../graph/mainGraph';
import type { WorkbenchTurnContext } from '../graph/types';
import { contextMemoryClient } from '../memory/client';
import { memoryCommandsForTests } from '../memory/commands.testing';
import { runFactCandidatePipeline } from '../memory/governance';
import { type RunningModelServer, startModelServer } from '../models/modelServer.testing';
import { defaultProviderConfig } from '../models/registry';
import { prepareTurnContext } from './assemble';

const NOW = new Date('2026-12-01T10:00:00.000Z');
const DEVICE_FACT = 'KLV-SW1 GE0/0/2 down, 120 input errors, 35 output errors';
const INCIDENT_CAUSE = 'KLV-SW1 optical module of GE0/0/2 failing';
const FACT = {
  id: 'fact-ge002',
  type: 'interface.status',
  statement: DEVICE_FACT,
  sourceType: 'config',
  sourceRef: 'cfg:d1:v7',
  confidence: 0.9,
  scope: { kind: 'device', refs: ['d1'] },
};

describe('recalled memories on the general path', () => {
  let server: RunningModelServer;
  beforeAll(async () => {
    server = await startModelServer();
  }, 40000);
  afterAll(() => server?.stop());
  beforeEach(() => server.clearLog());

  // Turn 1 read the switch: its facts went through the memory pipeline and sit in the run state of its answer.
  async function afterAReadOfTheSwitch() {
    const store = memoryCommandsForTests();
    const client = contextMemoryClient(store.commands);
    expect(await runFactCandidatePipeline({ runId: 'run-1', threadId: 't1', status: 'ok', facts: [FACT] }, client, NOW)).toHaveLength(1);
    const incident = {
      id: 'incident-1',
      scope: { kind: 'device', refs: ['d1'] },
      source: 'verified_incident',
      sourceRef: 'run:run-0',
      status: 'active',
      incidentRunId: 'run-0',
      symptom: 'OSPF 邻居 抖动',
      rootCause: INCIDENT_CAUSE,
      evidenceIds: ['e1'],
      actionIds: [],
      verificationResult: 'resolved',
    };
    await store.commands.upsertMemory({
      kind: 'incident',
      id: incident.id,
      scopeJson: JSON.stringify(incident.scope),
      source: incident.source,
      sourceRef: incident.sourceRef,
      status: incident.status,
      lastVerifiedAt: null,
      expiresAt: null,
      invalidationRule: null,
      supersededBy: null,
      deletedAt: null,
      incidentRunId: incident.incidentRunId,
      recordJson: JSON.stringify(incident),
    });
    return store;
  }

  const sessionWith = (query: string): WorkbenchSession =>
    ({
      id: 't1',
      selectedKnowledgeScopes: [],
      knowledgeSearchEnabled: false,
      workbenchMode: 'auto',
      environmentScope: { kind: 'devices', refs: ['d1'] },
      createdAt: NOW,
      updatedAt: NOW,
      messages: [
        { id: 'm0', role: 'user', content: '看一下 KLV-SW1 的接口', timestamp: NOW },
        { id: 'm1', role: 'assistant', content: '已完成检查。', timestamp: NOW, workbenchState: { runId: 'run-1', facts: [FACT] } },
        { id: 'm2', role: 'user', content: query, timestamp: NOW },
      ],
    }) as WorkbenchSession;

  async function modelRequestFor(query: string) {
    const store = await afterAReadOfTheSwitch();
    await server.script(['OSPF 是一种链路状态路由协议。']);
    const context: Record<string, unknown> = { sessionId: 't1', conversationHistory: [], selectedKnowledgeScopes: [], availableDevices: [] };
    await prepareTurnContext(context, {
      session: sessionWith(query),
      query,
      config: { contextWindowTokens: 32000, maxTokens: 4000 },
      currentMessageId: 'm2',
      now: NOW,
      commands: store.commands,
    });
    const aiConfig = { ...defaultProviderConfig('custom'), apiKey: 'sk-test', baseUrl: server.url('/s/scripted'), modelName: 'm' };
    const result = await runWorkbenchMainGraph(
      query,
      context as unknown as WorkbenchTurnContext,
      aiConfig,
      { modelRoleOptions: {} },
      {
        checkpointer: false,
        runPersistence: false,
      },
    );
    expect(result).toMatchObject({ status: 'ok', data: { workbenchPath: 'general' } });
    const requests = (await server.requests()).filter((request) => request.path.endsWith('/chat/completions'));
    expect(requests).toHaveLength(1);
    return { body: requests[0].body, usage: store.usage() };
  }

  it.each([
    ['不要查询当前环境，只解释 OSPF 是什么'],
    ['别查设备了，OSPF 是什么'],
    ["Don't query the devices, what is OSPF?"],
    ['Explain OSPF without touching the switches'],
  ])(
    'a turn that forbids querying sends no device data: %s',
    async (query) => {
      const { body, usage } = await modelRequestFor(query);
      expect(body).toContain('OSPF');
      for (const deviceData of [DEVICE_FACT, INCIDENT_CAUSE, 'fact-ge002', 'Environment Memory', 'Incident Historical Signals']) {
        expect(body).not.toContain(deviceData);
      }
      // Nothing was recalled into the turn, so no recall is audited as sent to the model.
      expect(usage.filter((entry) => entry.injectedIntoModel)).toEqual([]);
    },
    20000,
  );

  it('a normal turn still gets the recalled memories and the facts', async () => {
    const { body, usage } = await modelRequestFor('OSPF 是什么');
    expect(body).toContain('Environment Memory');
    expect(body).toContain(INCIDENT_CAUSE);
    expect(body.split(DEVICE_FACT).length - 1).toBeGreaterThanOrEqual(2); // the recalled memory and the investigation's fact
    expect(
      usage
        .filter((entry) => entry.injectedIntoModel)
        .map((entry) => entry.memoryType)
        .sort(),
    ).toEqual(['environment', 'incident_historical_signal']);
  }, 20000);
});
