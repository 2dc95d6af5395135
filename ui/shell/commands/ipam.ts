import { invoke } from '../native';

// Client of the IP address store commands of the core: one function per command.

export type IpamSourceStatus = 'local' | 'synced' | 'conflict' | 'scanned';
export type IpamReviewStatus = 'pending' | 'approved';

export interface ExternalRefRecord {
  id: string;
  source_name: string;
  external_type: string;
  external_id: string;
  fingerprint: string | null;
  raw_payload: unknown;
  updated_at: string;
}

export interface PrefixRecord {
  id: string;
  prefix_cidr: string;
  family: 4 | 6;
  description: string | null;
  user_note: string | null;
  source_status: IpamSourceStatus;
  // Stored as the save sent it; only the review command limits it to the two known values.
  review_status: string;
  last_seen_at: string | null;
  created_at: string;
  updated_at: string;
  total_addresses: number;
  used_addresses: number;
  utilization_percent: number;
  ip_count: number;
  child_prefix_count: number;
  range_count: number;
}

export interface PrefixDetail {
  prefix: PrefixRecord;
  external_refs: ExternalRefRecord[];
}

export interface PrefixInput {
  id?: string | null;
  prefix_cidr: string;
  description?: string | null;
  user_note?: string | null;
  review_status?: string | null;
}

export interface IpamOverview {
  vlan_groups: number;
  vlans: number;
  prefixes: number;
  ip_addresses: number;
  ip_ranges: number;
  pending_reviews: number;
  last_sync_status: string | null;
  last_sync_at: string | null;
}

export type ReviewObjectType = 'vlan_groups' | 'vlans' | 'prefixes' | 'ip_addresses';

export interface ReviewStatusUpdateRequest {
  object_type: ReviewObjectType;
  ids: string[];
  review_status: IpamReviewStatus;
}

export interface ReviewStatusUpdateResponse {
  updated: number;
}

export const ipamGetOverview = () => invoke<IpamOverview>('ipam_get_overview');

export const ipamListPrefixes = () => invoke<PrefixRecord[]>('ipam_list_prefixes');

export const ipamGetPrefixDetail = (id: string) => invoke<PrefixDetail | null>('ipam_get_prefix_detail', { id });

export const ipamUpsertPrefix = (input: PrefixInput) => invoke<PrefixDetail>('ipam_upsert_prefix', { input });

export async function ipamDeletePrefix(id: string): Promise<void> {
  await invoke<null>('ipam_delete_prefix', { id });
}

export const ipamUpdateReviewStatus = (request: ReviewStatusUpdateRequest) =>
  invoke<ReviewStatusUpdateResponse>('ipam_update_review_status', { request });
