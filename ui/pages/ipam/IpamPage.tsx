import { PlannedPage } from '../../shell/PlannedPage';

export default function IpamPage() {
  return <PlannedPage labelKey="sidebar.ipam" />;
}
