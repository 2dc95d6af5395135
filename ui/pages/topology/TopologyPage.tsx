import { PlannedPage } from '../../shell/PlannedPage';

export default function TopologyPage() {
  return <PlannedPage labelKey="sidebar.topology" />;
}
