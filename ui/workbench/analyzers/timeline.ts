// Time-based analyzers: event clusters, change-to-anomaly correlation and the comparison with a baseline.
import { type AnalyzerResult, type Finding, type Gap, evidenceFromFindings, ids, makeFact, missing, statusOf } from './core';

export interface NetworkEvent {
  id: string;
  kind: string;
  deviceId: string;
  timestamp: string;
  sourceRef: string;
  signature: string;
  severity?: string;
}

const minutes = (value: number) => value * 60000;

export function analyzeEventCorrelation({
  runId,
  events,
  observedAt,
  windowMinutes = 15,
  staleMinutes = 60,
}: {
  runId: string;
  events: NetworkEvent[];
  observedAt: string;
  windowMinutes?: number;
  staleMinutes?: number;
}): AnalyzerResult {
  if (!events.length) return missing({ code: 'events_missing', capability: 'event_correlation', message: '缺少告警、日志、配置版本或采集事件' });
  const clustered = new Set<string>();
  const clusters: Array<{ deviceId: string; eventIds: string[]; kinds: string[] }> = [];
  for (const event of events) {
    if (clustered.has(event.id)) continue;
    const at = Date.parse(event.timestamp);
    const members = events.filter(
      (other) => !clustered.has(other.id) && other.deviceId === event.deviceId && Math.abs(Date.parse(other.timestamp) - at) <= minutes(windowMinutes),
    );
    for (const member of members) clustered.add(member.id);
    clusters.push({ deviceId: event.deviceId, eventIds: members.map((item) => item.id), kinds: [...new Set(members.map((item) => item.kind))] });
  }
  const now = Date.parse(observedAt);
  const staleEventIds = events.filter((event) => now - Date.parse(event.timestamp) > minutes(staleMinutes)).map((event) => event.id);
  const conflictingEventIds = events
    .filter((event, index) =>
      events
        .slice(index + 1)
        .some(
          (later) =>
            later.deviceId === event.deviceId && later.kind === event.kind && later.timestamp === event.timestamp && later.signature !== event.signature,
        ),
    )
    .map((event) => event.id);
  const make = ids(runId, 'event-correlation');
  const multi = clusters.filter((cluster) => cluster.kinds.length >= 2).length;
  const fact = makeFact({
    id: make.fact(),
    runId,
    type: 'event_correlation',
    statement: `共形成 ${clusters.length} 个事件簇，其中 ${multi} 个包含多类来源`,
    wording: { key: 'facts.eventClusters', values: { clusters: clusters.length, multi } },
    sourceType: 'log',
    sourceRef: events.map((event) => event.sourceRef).join(',') || 'events:empty',
    observedAt,
    freshness: staleEventIds.length ? 'stale' : 'current',
    confidence: conflictingEventIds.length ? 0.65 : 0.9,
  });
  const [type, severity]: [string, Finding['severity']] = conflictingEventIds.length
    ? ['event_correlation_conflict', 'critical']
    : multi
      ? ['multi_source_event_cluster', 'warning']
      : ['event_correlation_sparse', 'info'];
  const findings: Finding[] = [{ id: make.finding(), type, severity, factIds: [fact.id], details: { clusters, staleEventIds, conflictingEventIds } }];
  return { status: 'success', facts: [fact], findings, gaps: [], evidence: evidenceFromFindings(runId, 'event-correlation', findings) };
}

export interface TimedRecord {
  id: string;
  deviceId: string;
  timestamp: string;
  sourceRef: string;
}

export function analyzeChangeCorrelation({
  runId,
  changes,
  anomalies,
  observedAt,
  windowMinutes = 30,
}: {
  runId: string;
  changes: TimedRecord[];
  anomalies: TimedRecord[];
  observedAt: string;
  windowMinutes?: number;
}): AnalyzerResult {
  const gaps: Gap[] = [];
  if (!changes.length) gaps.push({ code: 'changes_missing', capability: 'change_correlation', message: '缺少配置变更记录' });
  if (!anomalies.length) gaps.push({ code: 'anomalies_missing', capability: 'change_correlation', message: '缺少异常时间记录' });
  if (gaps.length) return { status: 'partial', facts: [], findings: [], gaps };
  const pairs = changes.flatMap((change) =>
    anomalies
      .map((anomaly) => ({
        changeId: change.id,
        anomalyId: anomaly.id,
        deltaMs: Date.parse(anomaly.timestamp) - Date.parse(change.timestamp),
        sameDevice: change.deviceId === anomaly.deviceId,
      }))
      .filter((pair) => Math.abs(pair.deltaMs) <= minutes(windowMinutes)),
  );
  const conflicts = pairs.filter((pair) => pair.deltaMs < 0).map((pair) => `${pair.anomalyId}_before_${pair.changeId}`);
  const make = ids(runId, 'change-correlation');
  const fact = makeFact({
    id: make.fact(),
    runId,
    type: 'change_anomaly_correlation',
    statement: `${windowMinutes} 分钟窗口内发现 ${pairs.length} 组变更与异常时间关联，其中 ${conflicts.length} 组异常早于变更`,
    wording: { key: 'facts.changeCorrelation', values: { minutes: windowMinutes, pairs: pairs.length, conflicts: conflicts.length } },
    sourceType: 'log',
    sourceRef: [...changes, ...anomalies].map((item) => item.sourceRef).join(','),
    observedAt,
    freshness: 'historical',
    confidence: conflicts.length ? 0.7 : 0.9,
  });
  const [type, severity]: [string, Finding['severity']] = conflicts.length
    ? ['change_timeline_conflict', 'warning']
    : pairs.length
      ? ['change_anomaly_correlated', 'critical']
      : ['change_anomaly_not_correlated', 'info'];
  const findings: Finding[] = [{ id: make.finding(), type, severity, factIds: [fact.id], details: { pairs, conflicts } }];
  return { status: 'success', facts: [fact], findings, gaps: [], evidence: evidenceFromFindings(runId, 'change-correlation', findings) };
}

export interface BaselineMetric {
  name: string;
  current?: unknown;
  baseline?: unknown;
  warningDeltaRatio?: number;
}

export function analyzeBaseline({
  runId,
  subject,
  metrics,
  currentSourceRef,
  baselineSourceRef,
  observedAt,
}: {
  runId: string;
  subject: string;
  metrics: BaselineMetric[];
  currentSourceRef: string;
  baselineSourceRef: string;
  observedAt: string;
}): AnalyzerResult {
  if (!metrics.length) return missing({ code: 'baseline_metrics_missing', capability: 'baseline', message: '缺少当前状态或历史基线' });
  const gaps: Gap[] = [];
  const incomplete = metrics.filter((metric) => metric.current === undefined || metric.baseline === undefined);
  if (incomplete.length)
    gaps.push({
      code: 'baseline_metric_values_missing',
      capability: 'baseline',
      message: `以下指标缺少当前值或基线值：${incomplete.map((metric) => metric.name).join(',')}`,
    });
  const deviations: string[] = [];
  const contradictions: string[] = [];
  for (const metric of metrics) {
    if (metric.current === undefined || metric.baseline === undefined) continue;
    if (typeof metric.current !== typeof metric.baseline) contradictions.push(metric.name);
    else if (typeof metric.current === 'number' && typeof metric.baseline === 'number') {
      const ratio = metric.baseline === 0 ? (metric.current === 0 ? 0 : Infinity) : Math.abs(metric.current - metric.baseline) / Math.abs(metric.baseline);
      if (ratio >= (metric.warningDeltaRatio ?? 0.2)) deviations.push(metric.name);
    } else if (JSON.stringify(metric.current) !== JSON.stringify(metric.baseline)) deviations.push(metric.name);
  }
  const make = ids(runId, 'baseline');
  const fact = makeFact({
    id: make.fact(),
    runId,
    type: 'historical_baseline_comparison',
    statement: `${subject} 当前状态相对历史基线有 ${deviations.length} 项偏离、${contradictions.length} 项类型冲突`,
    wording: { key: 'facts.baseline', values: { subject, deviations: deviations.length, contradictions: contradictions.length } },
    sourceType: 'business_database',
    sourceRef: `${currentSourceRef}->${baselineSourceRef}`,
    observedAt,
    confidence: contradictions.length ? 0.6 : 0.9,
  });
  const [type, severity]: [string, Finding['severity']] = contradictions.length
    ? ['baseline_value_contradiction', 'critical']
    : deviations.length
      ? ['baseline_deviation', 'warning']
      : ['baseline_consistent', 'info'];
  const findings: Finding[] = [{ id: make.finding(), type, severity, factIds: [fact.id], details: { deviations, contradictions } }];
  return { status: statusOf(true, gaps), facts: [fact], findings, gaps, evidence: evidenceFromFindings(runId, 'baseline', findings) };
}
