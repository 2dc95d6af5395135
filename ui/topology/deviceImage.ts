import type { DeviceRecord } from '../devices/deviceStore';
import { deviceTypeOf, withoutPowerSupplySuffix } from '../devices/deviceType';
import type { IconKind } from './topologyGraph';

// Which of the page's fourteen device pictures a card shows, and its alternative text.

export type PictureId =
  | 'ruijie-cloud'
  | 'ruijie-firewall'
  | 'ruijie-router'
  | 'ruijie-server'
  | 'ruijie-switch'
  | 'ruijie-wireless'
  | 'sangfor-ac'
  | 'sangfor-cloud'
  | 'sangfor-firewall'
  | 'sangfor-linux'
  | 'sangfor-server'
  | 'sangfor-switch'
  | 'sangfor-waf'
  | 'sundray-wireless';

export interface DeviceImage {
  picture: PictureId;
  /** Key of the alternative text under "topology.pictures". */
  altKey: string;
}

const switchWords = /switch|交换|核心|汇聚|接入|core|aggregation|distribution|access|leaf|spine/;
const securityWords = /firewall|防火墙|安全|af\b|waf|ips|idp/;
const wirelessWords = /wireless|无线|ap\b|wlc|wi-?fi|ac\b/;
const routerWords = /router|路由|gateway|网关/;
const serverWords = /server|服务器|linux|windows/;
const cloudWords = /internet|isp|cloud|云|广域网|公网/;
const sundray = /信锐|sundray|sunray|wi-?fi|无线|ap\b/;
const sangfor = /深信服|sangfor|信服|af-|waf|ips|ssl vpn|ipsec|edr|ac\b|上网行为/;
const ruijie = /锐捷|ruijie|reyee|rg-/;

export function deviceImage(device: DeviceRecord, kind: IconKind): DeviceImage {
  const metadata = device.metadata ?? {};
  // A model's power-supply suffix ("S5720-28X-SI-AC") is no role word.
  const named = (part: unknown) => (typeof part === 'string' ? withoutPowerSupplySuffix(part) : '');
  const vendorText = [
    named(device.name),
    device.vendor,
    named(device.model),
    device.assetKind,
    device.osType,
    metadata.originalVendor,
    metadata.netboxRole,
    metadata.netboxRoleSlug,
    metadata.deviceGroup,
  ]
    .map((part) => (typeof part === 'string' ? part : ''))
    .join(' ')
    .toLowerCase();
  // The device's type says what it does, never who made it: it joins the role words only.
  const text = `${vendorText} ${deviceTypeOf(device).toLowerCase()}`;
  const switchLike = kind === 'switch' || switchWords.test(text);
  const security = kind === 'firewall' || securityWords.test(text);
  const wireless = kind === 'wireless' || wirelessWords.test(text);
  const router = kind === 'router' || routerWords.test(text);
  const server = !switchLike && (kind === 'server' || kind === 'linux' || serverWords.test(text));
  const cloud = cloudWords.test(text);
  const pick = (picture: PictureId, alt: string): DeviceImage => ({ picture, altKey: alt });
  if (sundray.test(vendorText)) return pick('sundray-wireless', 'sundrayWireless');
  if (sangfor.test(vendorText)) {
    if (/waf/.test(text)) return pick('sangfor-waf', 'sangforWaf');
    if (security) return pick('sangfor-firewall', 'sangforSecurity');
    if (/ac\b|上网行为/.test(text) || wireless) return pick('sangfor-ac', 'sangforAc');
    if (/linux/.test(text)) return pick('sangfor-linux', 'linuxServer');
    if (server) return pick('sangfor-server', 'server');
    if (cloud) return pick('sangfor-cloud', 'cloud');
    return pick('sangfor-switch', 'sangforDevice');
  }
  if (ruijie.test(vendorText)) {
    if (security) return pick('ruijie-firewall', 'ruijieSecurity');
    if (wireless) return pick('ruijie-wireless', 'ruijieWireless');
    if (router) return pick('ruijie-router', 'ruijieRouter');
    if (server) return pick('ruijie-server', 'server');
    if (cloud) return pick('ruijie-cloud', 'cloud');
    return pick('ruijie-switch', 'ruijieSwitch');
  }
  if (security) return pick('sangfor-firewall', 'firewall');
  if (wireless) return pick('sundray-wireless', 'wireless');
  if (router) return pick('ruijie-router', 'router');
  if (kind === 'linux') return pick('sangfor-linux', 'linuxServer');
  if (server) return pick('sangfor-server', 'server');
  if (cloud) return pick('sangfor-cloud', 'cloud');
  if (switchLike) return pick('ruijie-switch', 'switch');
  return pick('sangfor-switch', 'networkDevice');
}
