import { useNavigate } from 'react-router';
import { EndpointTracePanel } from './trace/EndpointTracePanel';

// The IP management page's trace mode, reachable here until the page's lists join it.
export default function IpamPage() {
  const navigate = useNavigate();
  return (
    <div className="kv-page" data-testid="ipam-page">
      <EndpointTracePanel
        onOpenDevice={(deviceId) => {
          localStorage.setItem('openDeviceId', deviceId);
          void navigate('/device-management');
        }}
      />
    </div>
  );
}
