import { codeBlock, localTime, markdownTable } from '../../collection/report';
import { sanitizeFileName } from '../../shell/csv';
import type { DeviceRecord } from '../../devices/deviceStore';
import { deviceTypeOf } from '../../devices/deviceType';
import { currentLanguage, type Language } from '../../shell/language';
import { translate } from '../../shell/i18n';
import { storedValueLabel } from '../../shell/storedTexts';
import { vendorLabel } from '../../devices/vendors';
import { modelLabel } from '../../devices/modelLabel';
import { NOT_CHECKED, statusOfScore, type HealthReport } from './health';

// The Markdown export of one health report: summary, conclusions, findings, plan, baseline and fix commands.

export function healthGrade(score: number, language: Language = currentLanguage()): string {
  if (score >= 90) return translate('inspectionReports.reportMarkdown.excellent', undefined, language);
  if (score >= 80) return translate('inspectionReports.reportMarkdown.healthy', undefined, language);
  if (score >= 60) return translate('inspectionReports.reportMarkdown.needsAttention', undefined, language);
  return translate('inspectionReports.reportMarkdown.highRisk', undefined, language);
}

export function buildInspectionReportMarkdown(
  report: HealthReport,
  device: Partial<DeviceRecord> | null | undefined,
  language: Language = currentLanguage(),
  now: Date = new Date(),
): string {
  const t = (key: string, values?: Record<string, unknown>) => translate(`inspectionReports.reportMarkdown.${key}`, values, language);
  const issues = Array.isArray(report.issues) ? report.issues : [];
  const baseline = report.baselineCompliance ?? { passed: 0, failed: 0, details: [] };
  const details = Array.isArray(baseline.details) ? baseline.details : [];
  const passed = Number(baseline.passed) || 0;
  const failed = Number(baseline.failed) || 0;
  const notChecked = Number(baseline.notChecked) || 0;
  const score = Number(report.score) || 0;
  const severityLabel = (severity: string) => (severity === 'critical' ? t('critical') : severity === 'warning' ? t('warning') : t('info'));
  const counted = (severity: string) => issues.filter((issue) => issue.severity === severity).length;
  const parts: Array<string | null> = [];

  parts.push(t('deviceAiHealthInspectionReport'));
  parts.push(t('generatedByKalvenorFromDevice'));
  parts.push(t('n1ReportSummary'));
  parts.push(
    markdownTable(
      [t('item'), t('value')],
      [
        [t('reportType'), t('deviceAiHealthInspectionReport2')],
        [t('deviceName'), device?.name],
        [t('managementAddress'), device?.ip],
        [t('inspectionTime'), localTime(report.timestamp, language)],
        [t('exportTime'), now.toLocaleString(language)],
        [t('healthScore'), score],
        [t('healthGrade'), healthGrade(score, language)],
        // Said from the score in the report's language: the stored status is in the language the run was made in.
        [t('overallStatus'), statusOfScore(score, language)],
      ],
    ),
  );
  parts.push(t('n2ManagementConclusion'));
  if (counted('critical') > 0 || score < 60) {
    parts.push(t('theDeviceHasHighOperational'));
  } else if (counted('warning') > 0 || score < 80) {
    parts.push(t('theDeviceIsUsableOverall'));
  } else {
    parts.push(t('noObviousHighRiskIssue'));
  }
  parts.push(t('n3DeviceProfile'));
  parts.push(
    markdownTable(
      [t('field'), t('value')],
      [
        [t('deviceName'), device?.name],
        [t('managementAddress'), device?.ip],
        [t('vendor'), device?.vendor && vendorLabel(device.vendor, language)],
        [t('model'), modelLabel(device?.model, language)],
        [t('deviceType'), device ? storedValueLabel('devices.types', deviceTypeOf(device), language) : undefined],
        [t('assetType'), device?.assetKind],
        [t('deviceId'), device?.id],
      ],
    ),
  );
  parts.push(t('n4RiskOverview'));
  parts.push(
    markdownTable(
      [t('metric'), t('result')],
      [
        [t('totalIssues'), issues.length],
        [t('criticalIssues'), counted('critical')],
        [t('warningIssues'), counted('warning')],
        [t('infoIssues'), counted('info')],
        [t('baselinePassed'), passed],
        [t('baselineFailed'), failed],
        [t('baselineNotChecked'), notChecked],
        // Rows without evidence count against the rate: a claim nobody checked is not a pass.
        [t('baselinePassRate'), passed + failed + notChecked > 0 ? `${Math.round((passed / (passed + failed + notChecked)) * 100)}%` : '-'],
      ],
    ),
  );
  parts.push(t('n6KeyFindingsAndImpact'));
  parts.push(
    markdownTable(
      [t('no'), t('severity'), t('category'), t('description'), t('recommendation')],
      issues.map((issue, i) => [
        i + 1,
        severityLabel(issue.severity),
        storedValueLabel('healthIssues.categories', String(issue.category ?? ''), language),
        issue.description,
        issue.recommendation,
      ]),
    ) ?? t('thisAiInspectionReportedNo'),
  );
  parts.push(t('n7RemediationPlan'));
  parts.push(
    markdownTable(
      [t('no'), t('priority'), t('action'), t('method')],
      issues.map((issue, i) => [
        i + 1,
        severityLabel(issue.severity),
        issue.recommendation || t('reviewThisIssueManuallyAnd'),
        issue.fixScript ? t('fixCommandsIncluded') : t('manualConfirmation'),
      ]),
    ) ?? t('nothingNeedsImmediateRemediation'),
  );
  if (details.length > 0) {
    parts.push(t('n8BaselineCompliance'));
    parts.push(
      markdownTable(
        [t('no'), t('baselineItem'), t('status'), t('description2')],
        details.map((d, i) => [i + 1, d?.item, d?.status === 'pass' ? t('passed') : d?.status === NOT_CHECKED ? t('notChecked') : t('failed'), d?.description]),
      ),
    );
  }
  const failing = details.filter((d) => d?.status !== 'pass' && d?.status !== NOT_CHECKED);
  if (failing.length > 0) {
    parts.push(t('n9FailedBaselineReview'));
    parts.push(failing.map((d, i) => `${i + 1}. ${d?.item ?? ''}：${d?.description || t('noDescriptionProvidedCollectMore')}`).join('\n'));
  }
  const withScripts = issues.filter((issue) => issue.fixScript);
  if (withScripts.length > 0) {
    parts.push(t('n10FixCommandReference'));
    parts.push(t('theCommandsBelowWereGenerated'));
    withScripts.forEach((issue, i) =>
      parts.push(`### ${i + 1}. ${issue.description}\n\n${codeBlock(issue.fixScript ?? '', translate('collectionReport.noOutput', undefined, language))}`),
    );
  }
  parts.push(t('n11ReviewChecklist'));
  parts.push(
    [
      issues.length > 0 ? t('remediateByIssuePriorityAnd') : t('keepTheCurrentConfigurationBaseline'),
      failing.length > 0 || failed > 0 || notChecked > 0 ? t('collectMoreEvidenceForFailed') : t('keepThisBaselinePassRecord'),
      t('afterRemediationRunAutomatedCollection'),
    ]
      .map((line) => `- ${line}`)
      .join('\n'),
  );
  parts.push(t('n12ReportScope'));
  parts.push(t('theConclusionsRestOnlyOn'));
  return `${parts.filter((part): part is string => typeof part === 'string' && part !== '').join('\n\n')}\n`;
}

export function inspectionReportFileName(
  report: Pick<HealthReport, 'timestamp'>,
  device: Partial<DeviceRecord> | null | undefined,
  language: Language = currentLanguage(),
): string {
  const who = sanitizeFileName(String(device?.name || device?.ip || ''));
  return `${translate('inspectionReports.reportMarkdown.aiInspectionReport', undefined, language)}-${who}-${String(report.timestamp ?? '').slice(0, 10)}.md`;
}
