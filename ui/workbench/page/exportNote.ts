// An answer as a knowledge-vault note: its title, Markdown body and note type.
import { translate } from '../../shell/i18n';
import { storedValueLabel } from '../../shell/storedTexts';
import { DIAGNOSIS_TITLES } from './turn';
import type { WorkbenchMessage } from '../../shell/workbenchSessions';

const heading = (name: string) => `## ${translate(`workbenchPage.noteHeadings.${name}`)}`;

const indent = (text: string) =>
  text
    .split('\n')
    .map((line) => `   ${line}`)
    .join('\n');

export function exportNote(message: WorkbenchMessage, fallbackTitle: string): { title: string; body: string; exportType: string } {
  const content = String(message.content ?? '');
  const diagnosis = message.diagnosis as Record<string, any> | undefined;
  const firstLine =
    content
      .split('\n')
      .map((line) => line.trim())
      .find((line) => line) ?? '';
  const title = (String(diagnosis?.summary ?? '').trim() || firstLine || fallbackTitle).slice(0, 48);
  const parts = [heading('answer'), '', content];
  if (diagnosis) {
    parts.push('', heading('diagnosis'), '', String(diagnosis.summary ?? ''));
    const causes: any[] = Array.isArray(diagnosis.rootCauses) ? diagnosis.rootCauses : [];
    parts.push('', heading('causes'), '');
    causes.forEach((cause, index) => {
      parts.push(`${index + 1}. ${storedValueLabel(DIAGNOSIS_TITLES, String(cause.title ?? ''))} (${Math.round((Number(cause.confidence) || 0) * 100)}%)`);
      if (cause.rationale) parts.push(indent(String(cause.rationale)));
    });
    const checks: any[] = Array.isArray(diagnosis.suggestedActions) ? diagnosis.suggestedActions : [];
    parts.push('', heading('checks'), '');
    checks.forEach((action, index) =>
      parts.push(`${index + 1}. ${typeof action === 'string' ? action : storedValueLabel(DIAGNOSIS_TITLES, String(action.title ?? ''))}`),
    );
  }
  const refs: any[] = Array.isArray(message.knowledgeRefs) ? message.knowledgeRefs : [];
  if (refs.length) {
    parts.push('', heading('references'), '');
    for (const ref of refs) {
      const name = ref.sourceLabel ? `${ref.documentName} / ${ref.sourceLabel}` : String(ref.documentName ?? '');
      parts.push(`- ${name} (${(Math.round((Number(ref.similarity) || 0) * 1000) / 10).toFixed(1)}%)`);
      if (ref.content) parts.push(indent(String(ref.content)));
    }
  }
  return { title, body: parts.join('\n'), exportType: diagnosis ? 'diagnosis-report' : 'qa-note' };
}
