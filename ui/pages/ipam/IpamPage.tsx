import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { EndpointTracePanel } from './trace/EndpointTracePanel';

// The IP management page's trace mode, reachable here until the page's lists join it.
export default function IpamPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <div className="kv-page" data-testid="ipam-page">
      <h1>{t('sidebar.ipam')}</h1>
      <EndpointTracePanel
        onOpenDevice={(deviceId) => {
          localStorage.setItem('openDeviceId', deviceId);
          void navigate('/device-management');
        }}
      />
    </div>
  );
}
