import { PlannedPage } from '../../shell/PlannedPage';

export default function KnowledgePage() {
  return <PlannedPage labelKey="sidebar.knowledge" />;
}
