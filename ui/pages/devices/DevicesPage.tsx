import { PlannedPage } from '../../shell/PlannedPage';

export default function DevicesPage() {
  return <PlannedPage labelKey="sidebar.devices" />;
}
