import type { TFunction } from 'i18next';

// The status words of the page and their badge styles.

const sourceStyles: Record<string, string> = { local: 'neutral', synced: 'success', scanned: 'warning', conflict: 'danger' };
const reviewStyles: Record<string, string> = { approved: 'success', pending: 'warning' };
const addressStatuses = ['active', 'alive', 'reserved', 'dhcp', 'slaac', 'deprecated'];

export function sourceLabel(t: TFunction, value: string | null | undefined): string {
  if (!value) return '-';
  return value in sourceStyles ? t(`ipamPage.sourceStatus.${value}`) : value;
}

export function reviewLabel(t: TFunction, value: string | null | undefined): string {
  if (!value) return '-';
  return value in reviewStyles ? t(`ipamPage.reviewStatus.${value}`) : value;
}

export function addressStatusLabel(t: TFunction, value: string | null | undefined): string {
  if (!value) return '-';
  const key = value.toLowerCase();
  return addressStatuses.includes(key) ? t(`ipamPage.addressStatus.${key}`) : value;
}

export function Badge({ tone, children, testId }: { tone: string; children: string; testId?: string }) {
  return (
    <span className={`kv-ipam-badge kv-ipam-badge-${tone}`} data-testid={testId}>
      {children}
    </span>
  );
}

export function SourceBadge({ t, value }: { t: TFunction; value: string | null | undefined }) {
  return <Badge tone={sourceStyles[value ?? ''] ?? 'neutral'}>{sourceLabel(t, value)}</Badge>;
}

export function ReviewBadge({ t, value }: { t: TFunction; value: string | null | undefined }) {
  return <Badge tone={reviewStyles[value ?? ''] ?? 'neutral'}>{reviewLabel(t, value)}</Badge>;
}
