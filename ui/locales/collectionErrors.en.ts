// English texts of a collection's stored failure lines.
import type { collectionErrorsZh } from './collectionErrors';
import { storedValueTexts } from './storedValues';

export const collectionErrorsEn: typeof collectionErrorsZh = {
  stepFailed: '{{step}} failed ({{command}}): {{reason}}',
  stepThrew: '{{step}} broke off ({{command}}): {{reason}}',
  stepCut: '{{step}} output incomplete ({{command}}): {{reason}}',
  stepThrewPlain: '{{step}} broke off: {{reason}}',
  customThrew: 'Custom item "{{name}}" broke off: {{reason}}',
  customFailed: 'Custom item "{{name}}" failed: {{reason}}',
  unreachable: 'Cannot connect to the device; its collection stopped: {{reason}}',
  runThrew: 'The collection broke off: {{reason}}',
  noChannel: 'The device has no collection channel: set up its SSH, Telnet or SNMP connection first',
  returnedError: 'The command returned an error',
  unknownError: 'Unknown error',
  unsupported: 'The command is not supported or returned an error',
  cutShort: 'The device output broke off before its end; the unfinished last line was left out',
  configCutShort: 'The device output broke off before its end; the incomplete configuration was not saved',
  partial: 'Partial: {{failed}} of {{total}} steps failed ({{steps}})',
  partialCount: 'Partial: {{failed}} of {{total}} steps failed',
  failedSteps: 'Failed steps: {{steps}}',
  stepJoiner: ', ',
  customStep: 'Custom item "{{name}}"',
  steps: storedValueTexts['en-US'].collection.errorLines.steps,
};
