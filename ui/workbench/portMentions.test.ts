// The port an operator types, as the workbench's live reads, entities and active context find it: every module
// reads it through the one interface-name reader, so a short form reaches them all alike.
import { describe, expect, it } from 'vitest';
import { entitiesByKind, resolveEntities } from './analyzers/entity';
import { explicitContext } from './context/activeContext';
import { matchLiveRead } from './liveRead/catalogue';

const devices = [{ id: 'd12', name: 'KLV-SW12', ip: '10.0.0.12' }];

// [the port as typed, the name it is kept under (blanks dropped), or null for no port]
const cases: Array<[string, string | null]> = [
  ['GE0/0/2', 'GE0/0/2'],
  ['Gi1/0/24', 'Gi1/0/24'],
  ['Gig 1/0/24', 'Gig1/0/24'],
  ['XGE0/0/1', 'XGE0/0/1'],
  ['Eth1/1', 'Eth1/1'],
  ['Te1/1/1', 'Te1/1/1'],
  ['10GE1/0/1', '10GE1/0/1'],
  ['et-0/0/1', 'et-0/0/1'],
  ['Eth-Trunk1', 'Eth-Trunk1'],
  ['Po1', 'Po1'],
  ['ae0', 'ae0'],
  ['GigabitEthernet0/0/2', 'GigabitEthernet0/0/2'],
  ['Ten-GigabitEthernet1/0/49', 'Ten-GigabitEthernet1/0/49'],
  ['VLAN 20', null],
];

describe('ports the operator types', () => {
  for (const [typed, kept] of cases) {
    it(`${typed} is ${kept ? `the port ${kept}` : 'no port'} for live reads, entities and the active context`, () => {
      const question = `KLV-SW12 的 ${typed} 接口状态`;
      const read = matchLiveRead(question).find((match) => match.capability === 'interface_status');
      expect(read?.target?.replace(/\s+/g, '') ?? null).toBe(kept);
      expect(entitiesByKind(resolveEntities({ runId: 'r', query: question, candidates: [] })).interface).toEqual(kept ? [kept] : []);
      expect(explicitContext(question, devices).interfaces.map((ref) => ref.interfaceName.replace(/\s+/g, ''))).toEqual(kept ? [kept] : []);
    });
  }

  it('a device name is no port, and a port named twice in two spellings is one', () => {
    const question = 'KLV-SW12 的 GE0/0/2 和 GigabitEthernet0/0/2 都不通';
    expect(entitiesByKind(resolveEntities({ runId: 'r', query: question, candidates: [] })).interface).toEqual(['GE0/0/2']);
    expect(explicitContext(question, devices).interfaces).toEqual([{ deviceId: 'd12', interfaceName: 'GE0/0/2' }]);
  });
});
