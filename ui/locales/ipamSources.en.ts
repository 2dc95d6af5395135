// English texts of the IPAM source settings dialog and of the notices of its synchronisation and saving
// (ui/ipam/sources.ts); mode names and hints are the server's own vocabulary.
import type { ipamSourcesZh } from './ipamSources';

export const ipamSourcesEn: typeof ipamSourcesZh = {
  title: 'Data Sources',
  subtitle: 'External IPAM connections and authentication',
  close: 'Close data source settings',
  cancel: 'Cancel',
  save: 'Save',
  saving: 'Saving...',
  enabled: 'Enable',
  url: 'URL',
  token: 'Token',
  appId: 'App ID',
  authMode: 'Authentication',
  username: 'phpIPAM user name',
  password: 'phpIPAM password',
  appCode: 'App code',
  verifyTls: 'Verify server certificate',
  verifyTlsOff: 'Without the check anyone on the path can pose as the server and take the token; use it only for self-signed internal servers.',
  modes: {
    user_token: 'User token',
    ssl_user_token: 'SSL with User token',
    ssl_app_code_token: 'SSL with App code token (recommended)',
  },
  hints: {
    user_token: 'phpIPAM "User token": the phpIPAM user name and password are exchanged at /user/ for a temporary token; usually an http URL.',
    ssl_user_token:
      'phpIPAM "SSL with User token": the user name and password are exchanged at /user/ for a temporary token; the server must be reachable over https.',
    ssl_app_code_token:
      'phpIPAM "SSL with App code token": the App ID and App code are used directly; prefer an https URL, or http where the server allows an insecure API.',
  },
  notices: {
    netboxNotReady: 'NetBox is not set up',
    netboxNotReadyMessage: 'Enable NetBox and fill in its URL and token first.',
    phpipamNotReady: 'phpIPAM is not set up',
    phpipamNotReadyMessage: 'Enable phpIPAM and fill in its URL, App ID and the user name and password or App code of its authentication mode first.',
    noSource: 'No source to synchronise',
    noSourceMessage: 'Set up and enable NetBox or phpIPAM in the data source settings first.',
    syncDone: 'Synchronisation done',
    syncDoneWithErrors: 'Synchronisation done with errors',
    syncCounts: 'Added {{added}}, updated {{updated}}, conflicts {{conflicts}}, failed {{failed}}',
    syncSkipped: ', skipped {{skipped}}',
    syncRemoved: ', deleted at the server {{removed}}',
    syncFailed: 'Synchronisation failed',
    saveFailed: 'Saving failed',
    retryLater: 'Please try again later',
    saved: 'Saved',
    savedMessage: 'Data source settings saved',
  },
};
