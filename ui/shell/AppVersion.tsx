import { useEffect, useState } from 'react';
import { appVersion } from './brand';
import { app, hasCore } from './native';

/** The version as the running application reports it. */
export function AppVersion({ className }: { className?: string }) {
  const [version, setVersion] = useState(hasCore ? '' : appVersion);
  useEffect(() => {
    if (!hasCore) return;
    let alive = true;
    app
      .getVersion()
      .then((reported) => alive && setVersion(reported))
      .catch(() => alive && setVersion(appVersion));
    return () => {
      alive = false;
    };
  }, []);
  return (
    <span className={className} data-testid="app-version">
      {version && `v${version}`}
    </span>
  );
}
