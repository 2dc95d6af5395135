import { describe, expect, it } from 'vitest';
import { isOnlineStatus, portStatusState, readStatusTable } from './interfaceStates';

describe('state words by their meaning', () => {
  it.each([
    // IOS, NX-OS (words cut to their column), Arista, Ruijie status tables.
    ['connected', 'up', 'up'],
    ['notconnect', 'down', 'down'],
    ['notconnec', 'down', 'down'],
    ['notconnect (TDR)', 'down', 'down'],
    ['disabled', 'admin_down', 'down'],
    ['err-disabled', 'down', 'down'],
    ['errdisabled', 'down', 'down'],
    ['inactive', 'down', 'down'],
    ['suspended', 'down', 'down'],
    ['suspnd', 'down', 'down'],
    ['monitoring', 'up', 'down'],
    ['xcvrAbsen', 'down', 'down'],
    ['sfpAbsent', 'down', 'down'],
    ['noOperMem', 'down', 'down'],
    ['linkFlapE', 'down', 'down'],
    ['Not Present', 'down', 'down'],
    // NX-OS fibre channel.
    ['trunking', 'up', 'up'],
    ['notConnected', 'down', 'down'],
    ['isolated', 'down', 'down'],
    ['offline', 'down', 'down'],
    // Huawei and H3C briefs, Junos terse as collection stores it.
    ['*down', 'admin_down', 'down'],
    ['^down', 'down', 'down'],
    ['ADM', 'admin_down', 'down'],
    ['Stby', 'down', 'down'],
    ['up(s)', 'up', 'up'],
    ['admin down', 'admin_down', 'down'],
    ['administratively down', 'admin_down', 'down'],
    ['UP', 'up', 'up'],
    ['--', 'unknown', 'unknown'],
    ['auto', 'unknown', 'unknown'],
  ])('%s: line %s, traffic %s', (word, physical, protocol) => {
    expect(portStatusState(word)).toEqual({ physical, protocol });
  });

  it.each([
    ['connected', true],
    ['UP/UP', true],
    ['up/down', false],
    ['UP', true],
    ['monitoring', false],
    ['err-disabled', false],
    ['', false],
  ])('%s is online: %s', (status, online) => {
    expect(isOnlineStatus(status)).toBe(online);
  });
});

describe('the status table', () => {
  it('reads the status under its column, whatever the description holds, and a squeezed row by what follows the status', () => {
    const table = [
      'Port      Name               Status       Vlan       Duplex  Speed Type',
      'Fa0/1     *** connected to U notconnect   1            auto   auto 10/100BaseTX',
      'Gi1/0/2   suspended-printer  disabled     20           auto   auto 10/100/1000BaseTX',
      'Gi1/0/3 up connected to core connected trunk a-full a-1000 10/100/1000BaseTX',
    ].join('\n');
    expect(readStatusTable(table).map(({ interface: name, status, description }) => [name, status, description])).toEqual([
      ['Fa0/1', 'notconnect', '*** connected to U'],
      ['Gi1/0/2', 'disabled', 'suspended-printer'],
      ['Gi1/0/3', 'connected', 'up connected to core'],
    ]);
  });

  it("reads NX-OS' fibre-channel table, its heading of three lines no row", () => {
    const table = [
      '-------------------------------------------------------------------------------',
      'Interface  Vsan   Admin  Admin   Status          SFP    Oper  Oper   Port',
      '                  Mode   Trunk                          Mode  Speed  Channel',
      '                         Mode                                 (Gbps)',
      '-------------------------------------------------------------------------------',
      'fc1/1      1      auto   on      trunking         swl    TE      8    --',
      'fc1/2      1      auto   on      sfpAbsent        --     --           --',
      'fc1/3      1      auto   on      notConnected     swl    --           --',
    ].join('\n');
    expect(readStatusTable(table).map((row) => [row.interface, row.status])).toEqual([
      ['fc1/1', 'trunking'],
      ['fc1/2', 'sfpAbsent'],
      ['fc1/3', 'notConnected'],
    ]);
  });
});
