// A thread's active context: what the conversation is about (devices, versions, interfaces, VLANs, addresses,
// incident, artifacts), the references a query names explicitly, how they merge, expiry and pins.
import { readInterfaceNames } from '../../shell/interfaceNames';
import { findDateRanges, type TimeRange } from '../../shell/textDates';
import { namedDeviceIds, questionVendor, type QuestionSurroundings } from '../paths/deviceResolution';
import { type ActiveContext, contextMemoryClient, coreCommands, type EntityRef, type MemoryCommands } from '../memory/client';

export const CONTEXT_LIFETIME_MS = 7 * 24 * 3600 * 1000;

type Artifact = ActiveContext['activeArtifacts'][number];
type InterfaceRef = ActiveContext['activeInterfaceRefs'][number];

export interface ConfigReference {
  kind: 'config_snapshot';
  sourceRef: string;
  deviceId: string;
  versionId: string;
  label: string;
  collectedAt: string;
}

export interface ExplicitContext {
  deviceIds: string[];
  interfaces: InterfaceRef[];
  vlanIds: number[];
  ipAddresses: string[];
  incidentId?: string;
  /** The first span of days the query names ("between 7/1/25 and 7/3/25", "从 2025-07-01 起"). */
  timeRange?: TimeRange;
  replaceDevices: boolean;
  sourceMessageId?: string;
}

const unique = <T>(items: T[], key: (item: T) => string = String): T[] => {
  const seen = new Set<string>();
  return items.filter((item) => {
    const id = key(item);
    if (seen.has(id)) return false;
    seen.add(id);
    return true;
  });
};

/** Later items replace earlier ones of the same key, keeping the first one's place. */
const lastWins = <T>(items: T[], key: (item: T) => string): T[] => {
  const byKey = new Map<string, T>();
  for (const item of items) byKey.set(key(item), item);
  return [...byKey.values()];
};

export function newActiveContext(threadId: string, now = new Date()): ActiveContext {
  const at = now.toISOString();
  return {
    threadId,
    activeDeviceIds: [],
    activeConfigVersionIds: [],
    activeInterfaceRefs: [],
    activeVlanIds: [],
    activeIpAddresses: [],
    activeArtifacts: [],
    pinnedEntityRefs: [],
    lastExplicitlyReferencedAt: at,
    updatedAt: at,
  };
}

const VLAN = /\bVLAN\s*(\d{1,4})\b/gi;
const IPV4 = /(?<![\d.])(?:\d{1,3}\.){3}\d{1,3}(?!\d|\.\d)/g;
const INCIDENT = /\bINC[-_A-Z0-9]+\b/;
// "all" and "both" count as words only: "firewall" or "install" in a query must not keep the old devices.
const KEEP_DEVICES = /(?:和|与|以及|全部|所有|\bboth\b|\ball\b)/i;

/**
 * The references a query names. Device names and addresses match as whole tokens only, so KLV-SW12 never
 * also activates KLV-SW1, nor 10.0.0.12 the device at 10.0.0.1.
 */
export function explicitContext(
  query: string,
  devices: ReadonlyArray<Record<string, unknown>>,
  sourceMessageId?: string,
  now = new Date(),
  contextDeviceIds: readonly string[] = [],
  selectedDevice?: QuestionSurroundings['selectedDevice'],
): ExplicitContext {
  const deviceIds = namedDeviceIds(query, devices);
  const vendor = questionVendor(query, devices, { selectedDevice, conversationDeviceIds: contextDeviceIds });
  const { names: ports, places } = readInterfaceNames(query, vendor, now);
  const interfaces = deviceIds.length === 1 ? ports.map((interfaceName) => ({ deviceId: deviceIds[0], interfaceName })) : [];
  // A "7/1/25" the device's names read as a port there is no date of this query (the same text elsewhere may be).
  const range = findDateRanges(query, now).find((candidate) => !candidate.dates.some((date) => places.includes(date.at)));
  const vlanIds = unique([...query.matchAll(VLAN)].map((match) => Number(match[1])).filter((id) => id >= 1 && id <= 4094));
  const ipAddresses = unique([...query.matchAll(IPV4)].map((match) => match[0]).filter((ip) => ip.split('.').every((octet) => Number(octet) <= 255)));
  const incidentId = INCIDENT.exec(query)?.[0];
  return {
    deviceIds,
    interfaces,
    vlanIds,
    ipAddresses,
    ...(incidentId ? { incidentId } : {}),
    ...(range ? { timeRange: { ...(range.from ? { from: range.from } : {}), ...(range.to ? { to: range.to } : {}) } } : {}),
    replaceDevices: deviceIds.length === 1 && !KEEP_DEVICES.test(query),
    ...(sourceMessageId ? { sourceMessageId } : {}),
  };
}

const pinned = (context: ActiveContext, type: string) => new Set(context.pinnedEntityRefs.filter((ref) => ref.type === type).map((ref) => ref.id));

/**
 * A context that expired starts over with its pinned entities only (and the artifacts pinned or belonging to a
 * kept device or version); the pins stay. Interfaces count as pinned by their name or as "device:name".
 */
export function restartExpired(context: ActiveContext, now = new Date()): ActiveContext {
  if (!context.expiresAt || Date.parse(context.expiresAt) > now.getTime()) return context;
  const fresh = newActiveContext(context.threadId, now);
  const devices = context.activeDeviceIds.filter((id) => pinned(context, 'device').has(id));
  const versions = context.activeConfigVersionIds.filter((id) => pinned(context, 'config_version').has(id));
  const interfaces = pinned(context, 'interface');
  const vlans = pinned(context, 'vlan');
  const addresses = pinned(context, 'ip');
  const artifacts = pinned(context, 'artifact');
  return {
    ...fresh,
    activeDeviceIds: devices,
    activeConfigVersionIds: versions,
    activeInterfaceRefs: context.activeInterfaceRefs.filter(
      (ref) => interfaces.has(ref.interfaceName) || interfaces.has(`${ref.deviceId}:${ref.interfaceName}`),
    ),
    activeVlanIds: context.activeVlanIds.filter((id) => vlans.has(String(id))),
    activeIpAddresses: context.activeIpAddresses.filter((ip) => addresses.has(ip)),
    ...(context.activeIncidentId && pinned(context, 'incident').has(context.activeIncidentId) ? { activeIncidentId: context.activeIncidentId } : {}),
    activeArtifacts: context.activeArtifacts.filter(
      (artifact) =>
        artifacts.has(artifact.artifactId) ||
        (artifact.deviceId !== undefined && devices.includes(artifact.deviceId)) ||
        (artifact.configVersionId !== undefined && versions.includes(artifact.configVersionId)),
    ),
    ...(context.environmentScope ? { environmentScope: context.environmentScope } : {}),
    pinnedEntityRefs: context.pinnedEntityRefs,
  };
}

/** The turn's references merged into the context (after an expired one started over). */
export function mergeActiveContext(base: ActiveContext, explicit: ExplicitContext, configRefs: ConfigReference[], now = new Date()): ActiveContext {
  const context = restartExpired(base, now);
  const replace = explicit.replaceDevices;
  const devices = replace ? [...explicit.deviceIds] : unique([...context.activeDeviceIds, ...configRefs.map((ref) => ref.deviceId), ...explicit.deviceIds]);
  const keptArtifacts = replace
    ? context.activeArtifacts.filter((artifact) => !artifact.deviceId || devices.includes(artifact.deviceId))
    : context.activeArtifacts;
  const newArtifacts: Artifact[] = configRefs.map((ref) => ({
    artifactId: ref.sourceRef,
    artifactType: 'configuration',
    deviceId: ref.deviceId,
    configVersionId: ref.versionId,
    ...(ref.collectedAt && !Number.isNaN(Date.parse(ref.collectedAt)) ? { collectedAt: new Date(ref.collectedAt).toISOString() } : {}),
    sourceRef: ref.sourceRef,
    redacted: true,
    ...(ref.label ? { extractedSummary: { label: ref.label } } : {}),
  }));
  const artifacts = lastWins([...keptArtifacts, ...newArtifacts], (artifact) => artifact.artifactId);
  const interfaces = lastWins(
    [...(replace ? context.activeInterfaceRefs.filter((ref) => devices.includes(ref.deviceId)) : context.activeInterfaceRefs), ...explicit.interfaces],
    (ref) => `${ref.deviceId}\u0000${ref.interfaceName}`,
  );
  const versionBase = replace ? artifacts.map((artifact) => artifact.configVersionId).filter((id): id is string => !!id) : context.activeConfigVersionIds;
  const versions = unique([...versionBase, ...configRefs.map((ref) => ref.versionId)]);
  const referenced =
    explicit.deviceIds.length > 0 ||
    configRefs.length > 0 ||
    explicit.interfaces.length > 0 ||
    explicit.vlanIds.length > 0 ||
    explicit.ipAddresses.length > 0 ||
    !!explicit.incidentId ||
    !!explicit.timeRange;
  const at = now.toISOString();
  const incident = explicit.incidentId ?? context.activeIncidentId;
  const source = explicit.sourceMessageId ?? context.sourceMessageId;
  return {
    ...context,
    activeDeviceIds: devices,
    activeArtifacts: artifacts,
    activeInterfaceRefs: interfaces,
    activeConfigVersionIds: versions,
    activeVlanIds: unique([...context.activeVlanIds, ...explicit.vlanIds]),
    activeIpAddresses: unique([...context.activeIpAddresses, ...explicit.ipAddresses]),
    ...(incident ? { activeIncidentId: incident } : {}),
    ...(explicit.timeRange ? { activeTimeRange: explicit.timeRange } : {}),
    ...(source ? { sourceMessageId: source } : {}),
    ...(referenced ? { lastExplicitlyReferencedAt: at, expiresAt: new Date(now.getTime() + CONTEXT_LIFETIME_MS).toISOString() } : {}),
    updatedAt: at,
  };
}

export interface PanelEntity {
  type: 'device' | 'config_version' | 'interface' | 'vlan' | 'ip' | 'incident';
  id: string;
  pinned: boolean;
}

/** The entities the memory panel lists for pinning. Versions pin as "config_version", so pins survive expiry. */
export function panelEntities(context: ActiveContext | undefined): PanelEntity[] {
  if (!context) return [];
  const pins = new Set(context.pinnedEntityRefs.map((ref) => `${ref.type}\u0000${ref.id}`));
  const entity = (type: PanelEntity['type'], id: string): PanelEntity => ({ type, id, pinned: pins.has(`${type}\u0000${id}`) });
  return [
    ...context.activeDeviceIds.map((id) => entity('device', id)),
    ...context.activeConfigVersionIds.map((id) => entity('config_version', id)),
    ...context.activeInterfaceRefs.map((ref) => entity('interface', `${ref.deviceId}:${ref.interfaceName}`)),
    ...context.activeVlanIds.map((id) => entity('vlan', String(id))),
    ...context.activeIpAddresses.map((ip) => entity('ip', ip)),
    ...(context.activeIncidentId ? [entity('incident', context.activeIncidentId)] : []),
  ];
}

/** Pins or unpins an entity and saves the context; returns the saved context. */
export async function setPinned(
  threadId: string,
  context: ActiveContext | undefined,
  ref: EntityRef,
  pin: boolean,
  now = new Date(),
  call: MemoryCommands = coreCommands,
): Promise<ActiveContext> {
  const base = context ?? newActiveContext(threadId, now);
  const rest = base.pinnedEntityRefs.filter((item) => !(item.type === ref.type && item.id === ref.id));
  const next: ActiveContext = { ...base, pinnedEntityRefs: pin ? [...rest, { type: ref.type, id: ref.id }] : rest, updatedAt: now.toISOString() };
  await contextMemoryClient(call).saveThreadRecord('active_context', next);
  return next;
}

/** "清除当前上下文": a new, empty context in place of the thread's, saved. */
export async function clearActiveContext(threadId: string, now = new Date(), call: MemoryCommands = coreCommands): Promise<ActiveContext> {
  const next = newActiveContext(threadId, now);
  await contextMemoryClient(call).saveThreadRecord('active_context', next);
  return next;
}
