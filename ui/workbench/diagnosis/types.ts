// The records the investigation loop passes between its planner, executors and analysis.
import type { z } from 'zod';
import type { ContradictionSchema, EvidenceSchema, FactSchema, HypothesisSchema, PlannedActionSchema } from '../schemas';

export type Fact = z.infer<typeof FactSchema>;
export type Evidence = z.infer<typeof EvidenceSchema>;
export type Hypothesis = z.infer<typeof HypothesisSchema>;
export type Contradiction = z.infer<typeof ContradictionSchema>;
export type PlannedAction = z.infer<typeof PlannedActionSchema>;

export interface OutcomeArtifact {
  artifactType: string;
  title: string;
  content: unknown;
}

export interface ActionOutcome {
  status: 'success' | 'partial' | 'failed';
  facts: Fact[];
  evidence: Evidence[];
  gaps: string[];
  artifacts: OutcomeArtifact[];
  artifactRefs: string[];
  contradictions?: Contradiction[];
  scopeRefs?: string[];
  scopeExpansionReason?: string;
  completionSignal?: 'continue' | 'completed' | 'partial' | 'blocked';
}

export interface Candidate {
  action: PlannedAction;
  informationGain: number;
  freshness: number;
  cost: number;
  relevance: number;
}
