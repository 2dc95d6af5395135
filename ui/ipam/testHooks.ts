// Under the loopback test bridge (test runs only) the browser tests reach the spreadsheet exchange and the
// addresses taken from device output here.
import * as discovery from '../collection/ipamDiscovery';
import { hasCore, isDesktop } from '../shell/native';
import * as spreadsheet from './spreadsheet';

if (hasCore && !isDesktop && typeof window !== 'undefined') {
  Object.assign(window, { __kalvenorIpam: { ...spreadsheet, ...discovery } });
}
