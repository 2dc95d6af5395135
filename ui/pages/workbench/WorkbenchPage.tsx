import { PlannedPage } from '../../shell/PlannedPage';

export default function WorkbenchPage() {
  return <PlannedPage labelKey="sidebar.operations" />;
}
