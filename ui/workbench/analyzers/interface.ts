// Interface health from telemetry, and the parse of live interface output into telemetry through the
// collection engine's brief parsers for the vendor's family.
import { type FindingWords, findingWords } from './wording';
import { parseInterfaceBrief, parseInterfaceStatus, parseInterfaceTerse } from '../../collection/parsers';
import { vendorProfileOf } from '../capabilities';
import { portStatusState, type LinkState } from '../../shell/interfaceStates';
import { type AnalyzerResult, type Finding, type Freshness, type Gap, type SourceType, ids, makeFact, statusOf, vendorGate } from './core';

export type { LinkState };

/** The line's state a table's status word stands for ("connected", "*down", "ADM", "notconnec", "sfpAbsent"). */
export function physicalState(word: unknown): LinkState {
  return portStatusState(String(word ?? '')).physical;
}

/** Whether the port passes traffic, by the word of a protocol or status column. */
export function protocolState(word: unknown): LinkState {
  return portStatusState(String(word ?? '')).protocol;
}

/** State words of stored collection records; an administratively down protocol counts as down. */
export function collectionState(word: unknown, protocol = false): LinkState {
  const meaning = portStatusState(String(word ?? ''));
  return protocol ? meaning.protocol : meaning.physical;
}

export interface InterfaceTelemetry {
  deviceId: string;
  interfaceName: string;
  physicalState: LinkState;
  protocolState: LinkState;
  inputErrors?: number;
  outputErrors?: number;
  inputDrops?: number;
  outputDrops?: number;
  inputRateBps?: number;
  outputRateBps?: number;
  speedBps?: number;
  flapTimes?: string[];
  sourceRef: string;
  sourceType?: SourceType;
  observedAt: string;
  freshness: Freshness;
}

export interface HealthIds {
  factId: string;
  findingId: string;
}

export function analyzeInterfaceHealth(
  runId: string,
  telemetry: InterfaceTelemetry,
  options: { flapWindowMinutes?: number; flapThreshold?: number; ids?: HealthIds } = {},
): AnalyzerResult {
  const { flapWindowMinutes = 60, flapThreshold = 3 } = options;
  const own = options.ids ?? { factId: ids(runId, 'interface').fact(), findingId: ids(runId, 'interface').finding() };
  const gaps: Gap[] = [];
  if (telemetry.inputErrors === undefined || telemetry.outputErrors === undefined)
    gaps.push({ code: 'interface_error_counters_missing', capability: 'interface', message: '接口误码计数不完整', requiredInput: 'inputErrors+outputErrors' });
  // The speed only matters for a utilisation: without rates there is nothing it could be divided into, and a
  // down port with errors is a finding whatever its speed.
  const rated = telemetry.inputRateBps !== undefined || telemetry.outputRateBps !== undefined;
  if (rated && !telemetry.speedBps)
    gaps.push({ code: 'interface_speed_missing', capability: 'interface', message: '缺少接口速率，无法计算利用率', requiredInput: 'speedBps' });
  const errorCount = (telemetry.inputErrors ?? 0) + (telemetry.outputErrors ?? 0);
  const dropCount = (telemetry.inputDrops ?? 0) + (telemetry.outputDrops ?? 0);
  const maxRate = Math.max(telemetry.inputRateBps ?? 0, telemetry.outputRateBps ?? 0);
  const maxUtilization = telemetry.speedBps ? Math.min(1, maxRate / telemetry.speedBps) : undefined;
  const observed = Date.parse(telemetry.observedAt);
  const flapCount = (telemetry.flapTimes ?? []).filter((time) => {
    const at = Date.parse(time);
    return at <= observed && observed - at <= flapWindowMinutes * 60000;
  }).length;
  const signals: string[] = [];
  if (telemetry.physicalState !== 'up') signals.push(`physical_${telemetry.physicalState}`);
  if (telemetry.protocolState !== 'up') signals.push(`protocol_${telemetry.protocolState}`);
  if (errorCount > 0) signals.push('errors_present');
  if (dropCount > 0) signals.push('drops_present');
  if (maxUtilization !== undefined && maxUtilization >= 0.8) signals.push('high_utilization');
  if (flapCount >= flapThreshold) signals.push('frequent_flap');
  const fact = makeFact({
    id: own.factId,
    runId,
    type: 'interface_health',
    statement: `${telemetry.deviceId} ${telemetry.interfaceName} 物理状态 ${telemetry.physicalState}，协议状态 ${telemetry.protocolState}`,
    wording: {
      key: 'facts.interfaceState',
      values: { device: telemetry.deviceId, name: telemetry.interfaceName, physical: telemetry.physicalState, protocol: telemetry.protocolState },
    },
    sourceType: telemetry.sourceType ?? 'ssh',
    sourceRef: telemetry.sourceRef,
    observedAt: telemetry.observedAt,
    freshness: telemetry.freshness,
  });
  const severity: Finding['severity'] =
    signals.some((signal) => signal.startsWith('physical_')) || signals.includes('frequent_flap') ? 'critical' : signals.length ? 'warning' : 'info';
  const finding: Finding = {
    id: own.findingId,
    type: signals.length ? 'interface_health_anomaly' : 'interface_healthy',
    severity,
    factIds: [fact.id],
    details: {
      deviceId: telemetry.deviceId,
      interfaceName: telemetry.interfaceName,
      physicalState: telemetry.physicalState,
      protocolState: telemetry.protocolState,
      inputErrors: telemetry.inputErrors,
      outputErrors: telemetry.outputErrors,
      stateHealthy: telemetry.physicalState === 'up' && telemetry.protocolState === 'up',
      errorCount,
      dropCount,
      maxUtilization,
      flapCount,
      signals,
    },
  };
  return { status: statusOf(true, gaps), facts: [fact], findings: [finding], gaps };
}

const FAMILY_PARSERS: Record<
  string,
  (output: string) => Array<{ interface: string; physical: string; protocol: string; inErrors?: number; outErrors?: number }>
> = {
  huawei: parseInterfaceBrief,
  h3c: parseInterfaceBrief,
  juniper: parseInterfaceTerse,
  cisco: parseInterfaceStatus,
  arista: parseInterfaceStatus,
  ruijie: parseInterfaceStatus,
};

export interface ParseContext {
  deviceId: string;
  sourceRef: string;
  observedAt: string;
  softwareVersion?: string;
}

/** Live interface output as telemetry, after the vendor gate; nothing is guessed for an unparsed output. */
export function parseInterfaceOutput(vendor: string, output: string, context: ParseContext): { telemetry: InterfaceTelemetry[]; gaps: Gap[] } {
  const gaps: Gap[] = [];
  const gate = vendorGate(vendor, 'interface', context.softwareVersion);
  if (gate) {
    gaps.push(gate);
    if (gate.code === 'unsupported') return { telemetry: [], gaps };
  }
  const parser = FAMILY_PARSERS[vendorProfileOf(vendor)];
  const items = parser ? parser(output) : [];
  const telemetry = items.map((item) => ({
    deviceId: context.deviceId,
    interfaceName: item.interface,
    physicalState: physicalState(item.physical),
    protocolState: protocolState(item.protocol),
    ...(Number.isFinite(item.inErrors) ? { inputErrors: item.inErrors } : {}),
    ...(Number.isFinite(item.outErrors) ? { outputErrors: item.outErrors } : {}),
    sourceRef: context.sourceRef,
    sourceType: 'ssh' as const,
    observedAt: context.observedAt,
    freshness: 'live' as const,
  }));
  if (!telemetry.length)
    gaps.push({
      code: 'interface_output_unparsed',
      capability: 'interface',
      message: '接口命令已执行，但输出未匹配已验证的结构化格式',
      requiredInput: 'supported_interface_brief_output',
    });
  return { telemetry, gaps };
}

/**
 * What an interface finding says, by name, in the given words: "GigabitEthernet0/0/2 物理状态 down、协议状态 down，
 * 输入错误 120、输出错误 35" or "GigabitEthernet0/0/2 physical state down, protocol state down; 120 input errors, …".
 */
export function describeInterfaceFinding(finding: Finding, words: FindingWords = findingWords('zh')): string {
  const details = (finding.details ?? {}) as Record<string, any>;
  const name = String(details.interfaceName ?? '');
  if (finding.type === 'interface_healthy') return words('healthy', { name });
  const signals: string[] = Array.isArray(details.signals) ? details.signals : [];
  const state = (value: string) => (['down', 'admin_down', 'unknown'].includes(value) ? words(`states.${value}`) : value);
  const parts: string[] = [];
  const states: string[] = [];
  if (details.physicalState && details.physicalState !== 'up') states.push(words('physicalState', { state: state(details.physicalState) }));
  if (details.protocolState && details.protocolState !== 'up') states.push(words('protocolState', { state: state(details.protocolState) }));
  if (states.length) parts.push(states.join(words('listSeparator')));
  if (signals.includes('errors_present')) {
    const counts = [
      Number.isFinite(details.inputErrors) && details.inputErrors > 0 ? words('inputErrors', { count: details.inputErrors }) : '',
      Number.isFinite(details.outputErrors) && details.outputErrors > 0 ? words('outputErrors', { count: details.outputErrors }) : '',
    ].filter(Boolean);
    parts.push(counts.length ? counts.join(words('listSeparator')) : words('errors', { count: details.errorCount }));
  }
  if (signals.includes('drops_present')) parts.push(words('drops', { count: details.dropCount }));
  if (signals.includes('high_utilization')) parts.push(words('utilization', { percent: Math.round(Number(details.maxUtilization) * 100) }));
  if (signals.includes('frequent_flap')) parts.push(words('flaps', { count: details.flapCount }));
  return `${name} ${parts.join(words('partSeparator'))}`.trim();
}
