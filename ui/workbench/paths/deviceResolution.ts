// Which managed device a question is about: the selected one, else one named by id, address, name or type,
// else one of a role the question names. Names and addresses count only as whole tokens, so 127.0.0.12 never
// resolves to 127.0.0.1 nor core-sw10 to core-sw1.

import { deviceTypeOf } from '../../devices/deviceType';
import { interfaceVendorOf } from '../../devices/vendors';
import type { InterfaceVendor } from '../../shell/interfaceNames';
import { CANDIDATE_DETAIL_SEPARATOR, deviceTypeIn, runWords, storedGap, UNKNOWN_DETAIL, type WordingLanguage } from '../analyzers/wording';

export interface DeviceCandidate {
  id: string;
  name: string;
  ip: string;
  deviceType: string;
  site: string;
  aliases: string[];
}

export type MatchedBy = 'selected' | 'id' | 'ip' | 'name' | 'role';

export type DeviceResolution =
  | { status: 'resolved'; candidate: DeviceCandidate; candidates: DeviceCandidate[]; matchedBy: MatchedBy }
  | { status: 'ambiguous'; candidates: DeviceCandidate[]; matchedBy: MatchedBy; gap: string }
  | { status: 'not_found'; gap: string };

export interface ResolutionInput {
  query: string;
  candidates: DeviceCandidate[];
  selectedDeviceId?: string;
  scope?: { kind: string; refs: string[] };
}

const text = (value: unknown) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');
const norm = (value: string) => value.trim().toLowerCase();

/** A candidate built from a stored device record (tags and the NetBox role as aliases). */
export function deviceCandidate(device: Record<string, any>): DeviceCandidate {
  const metadata = typeof device.metadata === 'object' && device.metadata !== null ? device.metadata : {};
  const aliases = [
    ...(Array.isArray(device.tags) ? device.tags.map(text) : []),
    text(metadata.netboxRole),
    text(metadata.netboxRoleSlug),
    text(metadata.role),
    text(metadata.roleSlug),
  ].filter(Boolean);
  return {
    id: text(device.id),
    name: text(device.name),
    ip: text(device.ip),
    deviceType: deviceTypeOf(device),
    site: text(metadata.deviceGroup) || text(metadata.site),
    aliases,
  };
}

/**
 * The candidate as shown in a question in `language`: its name and, in parentheses, its address, type and site. A
 * site is never the first detail after the address: without a type its place holds the unknown mark, so a stored
 * label's type can be told from a site named like one.
 */
export function candidateLabel(candidate: DeviceCandidate, language: WordingLanguage = 'zh'): string {
  const type = candidate.deviceType ? deviceTypeIn(language, candidate.deviceType) : candidate.site ? UNKNOWN_DETAIL : '';
  const details = [candidate.ip, type, candidate.site].filter(Boolean).join(CANDIDATE_DETAIL_SEPARATOR);
  return details ? runWords(language)('environment.candidate', { name: candidate.name, details }) : candidate.name;
}

const escape = (value: string) => value.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * Whether `needle` stands in `haystack` with no Latin letter, digit, ".", "-" or "_" right before or after it.
 * Chinese text runs words together, so a Chinese character next to an address or name does not join it.
 */
export function containsToken(haystack: string, needle: string): boolean {
  if (!needle) return false;
  return new RegExp(`(?<![A-Za-z0-9._-])${escape(needle)}(?![A-Za-z0-9._-])`).test(haystack);
}

/** The ids of the devices a question names by name or address, in inventory order. */
export function namedDeviceIds(query: string, devices: ReadonlyArray<Record<string, unknown>>): string[] {
  const lower = query.toLowerCase();
  const ids = devices
    .map((device) => deviceCandidate(device as Record<string, any>))
    .filter((device) => device.id && ((device.name && containsToken(lower, device.name.toLowerCase())) || (device.ip && containsToken(query, device.ip))))
    .map((device) => device.id);
  return [...new Set(ids)];
}

export interface QuestionSurroundings {
  /** The device selected on the page, when one is. */
  selectedDevice?: { readonly vendor?: unknown } | Readonly<Record<string, unknown>> | null;
  /** The devices the conversation is about so far. */
  conversationDeviceIds?: readonly string[];
}

/**
 * The vendor whose interface names a question's ports are read in ("1/1/1" is a port on SR OS only): the selected
 * device's; else that of the devices the question names, where they share one; else that of the conversation's
 * devices, where they share one.
 */
export function questionVendor(
  query: string,
  devices: ReadonlyArray<Record<string, unknown>>,
  { selectedDevice, conversationDeviceIds = [] }: QuestionSurroundings = {},
): InterfaceVendor | undefined {
  if (selectedDevice) return interfaceVendorOf(selectedDevice.vendor);
  const vendorOf = (id: string) => interfaceVendorOf(devices.find((device) => text(device.id) === id)?.vendor);
  const named = namedDeviceIds(query, devices);
  const vendors = new Set((named.length > 0 ? named : conversationDeviceIds).map(vendorOf));
  return vendors.size === 1 ? [...vendors][0] : undefined;
}

const ROLE_PATTERNS = [
  /核心交换机|核心交换|core[\s_-]*(?:switch|sw)?/i,
  /汇聚交换机|汇聚交换|aggregation[\s_-]*(?:switch|sw)?/i,
  /接入交换机|接入交换|access[\s_-]*(?:switch|sw)?/i,
  /无线控制器|wlan[\s_-]*ac|wireless controller/i,
  /防火墙|firewall/i,
  /路由器|router/i,
  /交换机|switch/i,
];

function inScope(candidates: DeviceCandidate[], selected: DeviceCandidate | undefined, scope: ResolutionInput['scope']): DeviceCandidate[] {
  const refs = (scope?.refs ?? []).map(norm).filter(Boolean);
  if (!scope || !refs.length || scope.kind === 'auto' || scope.kind === 'all_devices') return candidates;
  if (scope.kind === 'current_device') return selected ? candidates.filter((item) => item.id === selected.id) : [];
  if (scope.kind === 'site') return candidates.filter((item) => refs.includes(norm(item.site)));
  return candidates.filter((item) => refs.includes(norm(item.id)) || refs.includes(norm(item.name)) || refs.includes(norm(item.ip)));
}

const NOT_FOUND = storedGap('deviceNotFound');

export function resolveDevice({ query, candidates, selectedDeviceId, scope }: ResolutionInput): DeviceResolution {
  const selected = selectedDeviceId ? candidates.find((item) => item.id === selectedDeviceId) : undefined;
  const pool = inScope(candidates, selected, scope);
  const lowered = query.toLowerCase();
  const decide = (found: DeviceCandidate[], matchedBy: MatchedBy): DeviceResolution | undefined => {
    const distinct = [...new Map(found.map((item) => [item.id, item])).values()];
    if (!distinct.length) return undefined;
    if (distinct.length === 1) return { status: 'resolved', candidate: distinct[0], candidates: distinct, matchedBy };
    return { status: 'ambiguous', candidates: distinct, matchedBy, gap: storedGap('devicesAmbiguous', { count: distinct.length }) };
  };
  const by = (field: (item: DeviceCandidate) => string) => pool.filter((item) => containsToken(lowered, norm(field(item))));
  const steps: Array<() => DeviceResolution | undefined> = [
    () => (selected && pool.some((item) => item.id === selected.id) ? decide([selected], 'selected') : undefined),
    () =>
      decide(
        by((item) => item.id),
        'id',
      ),
    () =>
      decide(
        by((item) => item.ip),
        'ip',
      ),
    () =>
      decide(
        by((item) => item.name),
        'name',
      ),
    () =>
      decide(
        by((item) => item.deviceType),
        'role',
      ),
    () => {
      const role = ROLE_PATTERNS.find((pattern) => pattern.test(query));
      if (!role) return undefined;
      return decide(
        pool.filter((item) => [item.deviceType, item.name, item.site, ...item.aliases].some((field) => field && role.test(field))),
        'role',
      );
    },
  ];
  for (const step of steps) {
    const outcome = step();
    if (outcome) return outcome;
  }
  return { status: 'not_found', gap: NOT_FOUND };
}
