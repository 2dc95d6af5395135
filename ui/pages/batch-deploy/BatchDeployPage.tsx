import { PlannedPage } from '../../shell/PlannedPage';

export default function BatchDeployPage() {
  return <PlannedPage labelKey="sidebar.deployment" />;
}
