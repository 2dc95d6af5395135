// The analyzers that belong to an executed investigation action, fed from its artifacts; their evidence is
// aimed at the hypotheses it bears on and conflicting observations become contradictions.
import {
  type AnalyzerResult,
  type Finding,
  type Gap,
  analyzeAcl,
  analyzeAggregate,
  analyzeBaseline,
  analyzeBgp,
  analyzeChangeCorrelation,
  analyzeConfigSnapshot,
  analyzeEventCorrelation,
  analyzeInterfaceHealth,
  analyzeOspf,
  analyzeRoutePath,
  analyzeStp,
  analyzeTopologyPath,
  analyzeVlanPath,
  evidenceFromFindings,
  parseInterfaceOutput,
} from '../analyzers';
import type { WorkbenchRunState } from '../schemas';
import { type AnalysisCapability, analysisCapabilities } from '../../trace/capabilities';
import { interfaceKey } from '../../shell/interfaceNames';
import { interfaceVendorOf } from '../../devices/vendors';
import { storedGap } from '../analyzers/wording';
import type { ActionOutcome, Contradiction, Evidence, Fact, PlannedAction } from '../diagnosis/types';

export interface InvestigationAnalysis {
  invokedAnalyzerIds: string[];
  facts: Fact[];
  evidence: Evidence[];
  findings: Finding[];
  gaps: Gap[];
  contradictions: Contradiction[];
}

const BY_TYPE: Record<string, AnalysisCapability[]> = {
  'asset.read': ['entity'],
  'ipam.read': ['endpoint'],
  'topology.read': ['topology'],
  'config.read_history': ['config_diff', 'vlan', 'route', 'acl'],
  'ssh.read': ['interface'],
  'analysis.local': ['baseline', 'change_correlation', 'event_correlation'],
};

const HYPOTHESIS_CATEGORIES: Record<string, string[]> = {
  endpoint: ['endpoint_location'],
  topology: ['topology', 'route_path'],
  vlan: ['access_vlan', 'trunk_vlan', 'vlan'],
  interface: ['interface_health', 'interface'],
  route: ['route_path', 'route'],
};

const sanitize = (text: string) => text.replace(/[^A-Za-z0-9_-]/g, '-');
const MAX_INTERFACES = 32;

export function analyzersOf(action: PlannedAction): AnalysisCapability[] {
  const named = action.subtasks.flatMap((task) => (Array.isArray(task.input.analyzerCapabilities) ? task.input.analyzerCapabilities : []));
  const wanted = named.length ? named : (BY_TYPE[action.kind] ?? []);
  return [...new Set(wanted.filter((id): id is AnalysisCapability => (analysisCapabilities as readonly string[]).includes(id)))];
}

export interface AnalysisInput {
  state: WorkbenchRunState;
  action: PlannedAction;
  outcome: ActionOutcome;
  devices: Array<Record<string, any>>;
  selectedDeviceId?: string;
  observedAt: string;
}

export function analyzeInvestigation({ state, action, outcome, devices, selectedDeviceId, observedAt }: AnalysisInput): InvestigationAnalysis {
  const runId = state.runId;
  const base = `${runId}-${sanitize(action.actionId)}`;
  const target = action.targetRefs[0] ?? selectedDeviceId ?? 'unknown';
  const source = outcome.facts[0]?.sourceRef ?? `${action.kind}:${target}`;
  const vendorOf = (id: string) => String(devices.find((device) => device.id === id)?.vendor ?? '');
  const configs = outcome.artifacts.filter((artifact) => artifact.artifactType === 'config');
  const sshOutputs = outcome.artifacts.filter((artifact) => artifact.artifactType === 'ssh-output');
  const scope = state.investigation?.scope.refs ?? [];
  const entity = (kind: string) => state.entities[kind] ?? [];
  const hypotheses = state.investigation?.hypotheses ?? [];
  const facts = [...state.facts, ...outcome.facts];
  const absent = (analyzer: string, message: string, requiredInput: string): AnalyzerResult => ({
    status: 'partial',
    facts: [],
    findings: [],
    gaps: [{ code: `${analyzer}_input_missing`, capability: analyzer, message, requiredInput }],
  });
  const common = { deviceId: target, vendor: vendorOf(target), sourceRef: source, observedAt };
  const configText = (content: unknown) => {
    const record = content as Record<string, unknown> | null;
    return typeof record?.config === 'string' ? record.config : typeof content === 'string' ? content : '';
  };
  // Healthy ports the question never named tell nothing about the fault it asks about.
  let neutralHealthy = false;

  const run = (analyzer: AnalysisCapability): AnalyzerResult => {
    switch (analyzer) {
      case 'entity':
        return outcome.facts.length ? { status: 'success', facts: [], findings: [], gaps: [] } : absent('entity', storedGap('noEntity'), 'asset_snapshot');
      case 'endpoint': {
        const record = facts.find((fact) => fact.type === 'endpoint_ipam_record');
        if (!record) return absent('endpoint', storedGap('noTraceRecord'), 'ipam_record');
        const hypothesis = hypotheses.find((item) => item.category === 'endpoint_location');
        return {
          status: 'success',
          facts: [],
          findings: [],
          gaps: [
            {
              code: 'endpoint_input_missing',
              capability: 'endpoint',
              message: storedGap('ipamRecordOnly'),
              requiredInput: 'terminal_trace',
            },
          ],
          evidence: [
            {
              id: `${base}-endpoint-evidence-1`,
              runId,
              factIds: [record.id],
              relation: 'supports',
              ...(hypothesis ? { targetHypothesisId: hypothesis.id } : {}),
              interpretation: 'IPAM 地址记录支持端点定位假设，但不足以确认接入口',
              confidence: 0.5,
            },
          ],
        };
      }
      case 'topology': {
        const artifact = outcome.artifacts.find((item) => item.artifactType === 'topology');
        if (!artifact || scope.length < 2) return absent('topology', storedGap('topologyNeedsTwo'), 'source+target');
        const content = artifact.content as { nodes?: Array<{ id: string }>; edges?: any[] };
        return analyzeTopologyPath({
          runId: base,
          graph: { nodes: content?.nodes ?? [], edges: content?.edges ?? [] },
          sourceDeviceId: scope[0],
          targetDeviceId: scope[1],
          observedAt,
          sourceRef: source,
        });
      }
      case 'vlan': {
        const vlan = Number(entity('vlan')[0]);
        if (!vlan || !configs.length) return absent('vlan', storedGap('vlanNeedsInput'), 'vlan+config');
        return analyzeVlanPath({
          runId: base,
          vlanId: vlan,
          observedAt,
          hops: configs.map((artifact, index) => {
            const deviceId = action.targetRefs[index] ?? target;
            const id = (artifact.content as Record<string, unknown> | null)?.id;
            return {
              deviceId,
              vendor: vendorOf(deviceId),
              config: configText(artifact.content),
              sourceRef: `${source}:${typeof id === 'string' ? id : index}`,
            };
          }),
        });
      }
      case 'config_diff': {
        if (!configs.length) return absent('config_diff', storedGap('noConfigSnapshot'), 'config_snapshot');
        const {
          status,
          facts: made,
          findings,
          gaps,
        } = analyzeConfigSnapshot({ runId: base, config: configText(configs[0].content), vendor: vendorOf(target), sourceRef: source, observedAt });
        return { status, facts: made, findings, gaps };
      }
      case 'interface': {
        const output = sshOutputs
          .map((artifact) => (artifact.content as Record<string, unknown> | null)?.output)
          .find((text): text is string => typeof text === 'string' && !!text.trim());
        if (!output) return absent('interface', storedGap('noLiveOutput'), 'normalized_interface_telemetry');
        const parsed = parseInterfaceOutput(vendorOf(target), output, { deviceId: target, sourceRef: source, observedAt });
        const nameVendor = interfaceVendorOf(vendorOf(target));
        const named = entity('interface').map((name) => interfaceKey(name, nameVendor));
        const kept = named.length ? parsed.telemetry.filter((item) => named.includes(interfaceKey(item.interfaceName, nameVendor))) : parsed.telemetry;
        neutralHealthy = !named.length;
        const gaps = [...parsed.gaps];
        if (named.length && !kept.length)
          gaps.push({
            code: 'interface_input_missing',
            capability: 'interface',
            message: storedGap('namedInterfaceMissing'),
            requiredInput: 'matching_interface_telemetry',
          });
        if (!named.length && kept.length > MAX_INTERFACES)
          gaps.push({ code: 'interface_result_truncated', capability: 'interface', message: storedGap('interfacesTruncated', { limit: MAX_INTERFACES }) });
        const results = kept.slice(0, MAX_INTERFACES).map((item, index) => analyzeInterfaceHealth(`${base}-interface-${index + 1}`, item));
        const joined = results.flatMap((item) => item.gaps);
        return {
          status: !results.length || gaps.length || joined.length ? 'partial' : 'success',
          facts: results.flatMap((item) => item.facts),
          findings: results.flatMap((item) => item.findings),
          gaps: [...gaps, ...joined],
        };
      }
      case 'route':
        return analyzeRoutePath({
          runId: base,
          tables: [],
          sourceDeviceId: scope[0] ?? 'source',
          targetDeviceId: scope[1] ?? 'target',
          sourceAddress: entity('ip')[0] ?? '0.0.0.0',
          targetAddress: entity('ip')[1] ?? '0.0.0.0',
          observedAt,
        });
      case 'acl':
        return analyzeAcl({
          ...common,
          runId: base,
          rules: [],
          aclName: 'unknown',
          direction: 'inbound',
          packet: { source: entity('ip')[0] ?? '0.0.0.0', destination: entity('ip')[1] ?? '0.0.0.0', protocol: 'icmp' },
        });
      case 'aggregate':
        return analyzeAggregate({ ...common, runId: base, aggregate: 'unknown', members: [] });
      case 'stp':
        return analyzeStp({ ...common, runId: base, ports: [], rootBridgeIds: [] });
      case 'ospf':
        return analyzeOspf({ ...common, runId: base, neighbors: [] });
      case 'bgp':
        return analyzeBgp({ ...common, runId: base, sessions: [] });
      case 'baseline':
        return analyzeBaseline({ runId: base, subject: target, metrics: [], currentSourceRef: source, baselineSourceRef: 'baseline:unknown', observedAt });
      case 'change_correlation':
        return analyzeChangeCorrelation({ runId: base, changes: [], anomalies: [], observedAt });
      case 'event_correlation':
        return analyzeEventCorrelation({ runId: base, events: [], observedAt });
    }
  };

  const out: InvestigationAnalysis = { invokedAnalyzerIds: [], facts: [], evidence: [], findings: [], gaps: [], contradictions: [] };
  for (const analyzer of analyzersOf(action)) {
    neutralHealthy = false;
    const result = run(analyzer);
    const kind = analyzer.replace(/_/g, '-');
    let evidence = result.evidence ?? evidenceFromFindings(base, kind, result.findings);
    if (neutralHealthy) evidence = evidence.map((item) => (item.relation === 'contradicts' ? { ...item, relation: 'neutral' as const } : item));
    const categories = HYPOTHESIS_CATEGORIES[analyzer] ?? [analyzer];
    const aimed = hypotheses.find((item) => categories.includes(item.category));
    evidence = evidence.map((item) => ({ ...item, runId, ...(item.targetHypothesisId || !aimed ? {} : { targetHypothesisId: aimed.id }) }));
    out.invokedAnalyzerIds.push(analyzer);
    out.facts.push(...result.facts.map((fact) => ({ ...fact, runId })));
    out.evidence.push(...evidence);
    out.findings.push(...result.findings);
    out.gaps.push(...result.gaps);
    let n = 0;
    for (const finding of result.findings) {
      if (!finding.factIds.length || !/contradiction|conflict/.test(finding.type)) continue;
      n += 1;
      out.contradictions.push({
        id: `${runId}-${sanitize(action.actionId)}-${analyzer}-contradiction-${n}`,
        kind: /timeline|temporal|baseline/.test(finding.type) ? 'temporal_conflict' : 'fact_conflict',
        runId,
        statement: `${analyzer} Analyzer 检测到相互冲突的现场观察：${finding.type}`,
        factIds: finding.factIds,
        evidenceIds: evidence.filter((item) => item.factIds.some((id) => finding.factIds.includes(id))).map((item) => item.id),
        knowledgeReferenceIds: [],
        status: 'open',
        createdAt: observedAt,
      });
    }
  }
  return out;
}
