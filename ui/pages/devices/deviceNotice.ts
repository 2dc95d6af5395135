import { showNotice } from '../../shell/dialog';
import { translate } from '../../shell/i18n';

/** A notice under the device page's title. */
export const notice = (message: string) => showNotice({ title: translate('devices.noticeTitle'), message });
