// The capability registry and the deterministic picker that the routing and the environment path consult.
// Registered capabilities come with the environment adapters; until then the registry is empty and the picker
// picks nothing, so routing falls through to its word patterns and the router model.
import type { z } from 'zod';
import { CapabilityRegistryEntrySchema } from '../schemas';

export type CapabilityEntry = z.infer<typeof CapabilityRegistryEntrySchema>;

export interface CapabilityPick {
  capabilityId: string;
  path: 'environment' | 'diagnosis';
  confidence: number;
}

const registry: CapabilityEntry[] = [];

/** Adds checked entries to the registry (an entry with a known id replaces the earlier one). */
export function registerCapabilities(entries: unknown[]): void {
  for (const entry of entries.map((item) => CapabilityRegistryEntrySchema.parse(item))) {
    const at = registry.findIndex((known) => known.id === entry.id);
    if (at >= 0) registry[at] = entry;
    else registry.push(entry);
  }
}

export function listCapabilities(): readonly CapabilityEntry[] {
  return registry;
}

export function findCapability(id: string): CapabilityEntry | undefined {
  return registry.find((entry) => entry.id === id);
}

/** The capability a query names by its aliases, if one does. */
export function pickCapability(query: string): CapabilityPick | undefined {
  const lowered = query.toLowerCase();
  const entry = registry.find((candidate) => candidate.aliases.some((alias) => lowered.includes(alias.toLowerCase())));
  return entry ? { capabilityId: entry.id, path: 'environment', confidence: 1 } : undefined;
}

/** The capability an environment turn falls back to when nothing more specific is named: a read of the inventory. */
export const SAFE_ENVIRONMENT_CAPABILITY = 'asset.list';
