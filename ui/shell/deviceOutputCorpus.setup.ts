import { corpusRoot, skipWithoutCorpus } from './deviceOutputCorpus.testing';

// Once per unit-test run: a clone without the real device output captures says so in one line, in the form the
// skip report at the end of `make test` names (scripts/report_skips.py).
export default function reportMissingCorpus() {
  if (skipWithoutCorpus) console.log(`kalvenor skip: real device output tables: captures missing at ${corpusRoot}`);
}
