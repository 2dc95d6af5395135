// The workbench's context assembly and memory governance in headless Chromium against the real core's memory
// store: facts of a run become memories, a turn recalls them and audits the recall, policies reach the gate's
// list while the model's section keeps the turn's scope, and the panel's changes land in the store.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { invokeCommand, useBridgeSuite } from './bridge.mjs';

const adminPassword = 'Kalvenor#2026';

let browser;
let bridge;
let page;

const suite = useBridgeSuite({ prefix: 'kalvenor-workbench-context-', password: adminPassword });

before(async () => {
  ({ browser, bridge } = await suite.ready);
  page = await browser.context.newPage();
  await page.goto(`${bridge.url}/?token=${bridge.token}#/model-settings`);
  await page.waitForFunction(() => window.__kalvenorWorkbench?.assembleTurnContext !== undefined, null, { timeout: 60000 });
});

const stored = async (recordType, recordId) => {
  const text = await invokeCommand(bridge, 'workbench_get_context_memory', { recordType, recordId });
  return text === null ? null : JSON.parse(text);
};

describe('workbench context and memory', () => {
  test('facts become memories that the next turn recalls; policies and the panel go through the store', async () => {
    const result = await page.evaluate(async () => {
      const wb = window.__kalvenorWorkbench;
      const now = new Date();
      const fact = {
        id: 'f1',
        type: 'interface.mode',
        statement: 'GE1/0/1 is a trunk',
        sourceType: 'config',
        sourceRef: 'config:d1:v7',
        observedAt: now.toISOString(),
        freshness: 'current',
        confidence: 0.9,
        scope: { kind: 'device', refs: ['d1'] },
      };
      const owner = { ...fact, id: 'f2', type: 'business.owner', statement: 'owned by NOC', sourceType: 'business_database', sourceRef: 'cmdb:d1' };
      const written = await wb.runFactCandidatePipeline(
        { runId: 'run-e2e', threadId: 't-e2e', status: 'ok', facts: [fact, owner] },
        wb.contextMemoryClient(),
        now,
      );
      const scoped = await wb.addPolicy('ssh_access', 't-e2e', { threadId: 't-e2e', activeDeviceIds: ['d1'] });
      const batch = await wb.addPolicy('configuration_write', 't-e2e', { threadId: 't-e2e', activeDeviceIds: ['d9'] }, new Date(now.getTime() + 1));
      const session = {
        id: 't-e2e',
        selectedKnowledgeScopes: [],
        knowledgeSearchEnabled: false,
        workbenchMode: 'auto',
        environmentScope: { kind: 'auto', refs: [] },
        createdAt: now,
        updatedAt: now,
        activeContext: { ...wb.newActiveContext('t-e2e', now), activeDeviceIds: ['d1'] },
        messages: [{ id: 'm0', role: 'user', content: 'KLV-SW1 的 GE1/0/1 是什么模式', timestamp: now }],
      };
      const devices = [
        { id: 'd1', name: 'KLV-SW1', ip: '10.0.0.1' },
        { id: 'd12', name: 'KLV-SW12', ip: '10.0.0.12' },
      ];
      const assembled = await wb.assembleTurnContext({ session, query: session.messages[0].content, config: {}, devices, currentMessageId: 'm0' });
      const panel = await wb.loadMemoryPanel('t-e2e');
      const candidate = panel.groups.find((group) => group.key === 'candidate').memories[0];
      await wb.confirmMemory(candidate);
      const verified = panel.groups.find((group) => group.key === 'verified').memories[0];
      const corrected = await wb.correctMemory(verified, '{"statement":"GE1/0/1 is an access port"}', 't-e2e');
      await wb.deletePolicy(batch);
      const pinned = await wb.setPinned('t-e2e', assembled.activeContext, { type: 'device', id: 'd1' }, true);
      const after = await wb.loadMemoryPanel('t-e2e');
      return {
        written,
        scoped: scoped.id,
        batch: batch.id,
        policyIds: assembled.policyMemories.map((policy) => policy.id),
        system: assembled.modelContextMessages[0].content,
        recalled: assembled.recalledMemories.map((memory) => [memory.memoryId, memory.recallReason]),
        devices: assembled.activeContext.activeDeviceIds,
        correction: corrected.correction.id,
        groups: after.groups.map((group) => [group.key, group.memories.map((memory) => memory.id).sort()]),
        policies: after.policies.map((policy) => [policy.id, policy.status]).sort(),
        usage: after.usage.map((entry) => entry.memoryType).sort(),
        pins: pinned.pinnedEntityRefs,
      };
    });

    assert.equal(result.written.length, 2);
    const [factId, ownerId] = result.written;
    // The configuration fact verified itself; the business fact waits for the operator.
    assert.deepEqual(result.recalled, [[factId, 'scope_match+exact_entity:d1']]);
    assert.deepEqual(result.devices, ['d1']);
    // Every active policy reaches the gate; the model's section shows the one within the turn's scope.
    assert.deepEqual([...result.policyIds].sort(), [result.batch, result.scoped].sort());
    assert.ok(result.system.includes(result.scoped));
    assert.ok(!result.system.includes(result.batch));
    assert.deepEqual(result.groups, [
      ['verified', [ownerId, result.correction].sort()],
      ['superseded', [factId]],
    ]);
    assert.deepEqual(
      result.policies,
      [
        [result.batch, 'deleted'],
        [result.scoped, 'active'],
      ].sort(),
    );
    assert.deepEqual(result.usage, ['environment', 'environment_candidate_write']);
    assert.deepEqual(result.pins, [{ type: 'device', id: 'd1' }]);

    // What the store holds, read by the core's own commands.
    assert.deepEqual((await stored('active_context', 't-e2e')).pinnedEntityRefs, [{ type: 'device', id: 'd1' }]);
    assert.equal((await stored('environment_memory_v21', factId)).verificationStatus, 'superseded');
    assert.equal((await stored('memory_candidate', ownerId)).verificationStatus, 'candidate');
    assert.equal((await stored('environment_memory_v21', ownerId)).confirmedByUser, true);
    const query = await invokeCommand(bridge, 'workbench_query_context_memories', { recordType: 'environment_memory_v21', scopeRefs: ['d1'] });
    assert.deepEqual(query.map((text) => JSON.parse(text).id).sort(), [ownerId, result.correction].sort());
    assert.equal((await invokeCommand(bridge, 'workbench_list_memory_usage_audit', { threadId: 't-e2e' })).length, 2);
  });
});
