// The IP management page's first address search at 50,000 addresses whose descriptions are the lines collection
// writes from ARP tables (device, interface, MAC; some with a scan's lines added): after the records load and
// after a language switch, in Chinese and English. Each round loads fresh records with device names of their own,
// so nothing read in an earlier round is reused; where the page makes the searched texts ahead (between its work
// once the records load), also the search after that. Prints min/median/max of each case and the machine's load.
// Given several ui/ folders (say, an older tree extracted beside this one), rounds alternate between them. The
// reference shares none of the page's code: a plain filter over each record's fields as stored, lower-cased and
// joined, which is the least any search of these texts does.
// Two searches: "vlanif12", which only a record's own values hold, and "arp", which the ARP template's own words hold
// in both languages, so every record has it as shown.
// Run by hand after `npm ci` in ui/:
//   node bench/ipam_search_bench.mjs [ui-folder ...]
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { figures, load } from './pageFigures.mjs';

const ADDRESSES = 50_000;
const ROUNDS = 5;
const DEVICES = 40;

const here = new URL('../ui', import.meta.url).pathname;
const roots = process.argv.length > 2 ? process.argv.slice(2) : [here];
const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { createServer } = require('vite');

/** The records as the store hands them over: parsed from JSON, so each string is its own. */
function records(round) {
  const rows = [];
  for (let n = 0; n < ADDRESSES; n += 1) {
    const device = `R${round}-SW${n % DEVICES}`;
    const vlan = 10 + (n % 30);
    const mac = [n >> 16, (n >> 8) & 255, n & 255].map((part) => part.toString(16).padStart(2, '0')).join(':');
    const ip = `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`;
    let description = `从设备 ${device} ARP 表发现，接口 Vlanif${vlan}，MAC 00:1e:49:${mac}`;
    if (n % 10 === 0) description += '\n扫描探测: ICMP EchoReply，开放 TCP 22,80';
    rows.push({
      id: `ip-${n}`,
      address_cidr: `${ip}/32`,
      host_ip: ip,
      is_static_binding: false,
      mac_address: `00:1e:49:${mac}`,
      learned_interface: `Vlanif${vlan}`,
      collector_device_id: `d${n % DEVICES}`,
      description,
      user_note: null,
      status: 'active',
      device_id: null,
      source_status: 'local',
      review_status: 'reviewed',
      discovered_by: 'arp',
      last_seen_at: null,
      created_at: '2026-12-01T00:00:00Z',
      updated_at: '2026-12-01T00:00:00Z',
      prefix_cidr: `10.${(n >> 16) & 255}.${(n >> 8) & 255}.0/24`,
      vrf: '',
    });
  }
  return JSON.parse(JSON.stringify(rows));
}

const NEEDLES = ['vlanif12', 'arp'];
const situations = ['zh-CN after load', 'en-US after switch', 'en-US after load', 'zh-CN after switch', 'zh-CN prepared', 'en-US prepared'];
const cases = NEEDLES.flatMap((needle) => situations.map((situation) => `${needle} ${situation}`));
const sides = [];
for (const root of roots) {
  const server = await createServer({ root, logLevel: 'error', server: { middlewareMode: true, hmr: false } });
  const i18n = await server.ssrLoadModule('/shell/i18n.ts');
  const page = await server.ssrLoadModule('/ipam/page.ts');
  await i18n.loadPageTexts();
  sides.push({ root, server, i18n, page, times: Object.fromEntries(cases.map((name) => [name, []])) });
}

try {
  const loads = [];
  const reference = Object.fromEntries(NEEDLES.map((needle) => [needle, []]));
  for (let round = 0; round < ROUNDS; round += 1) {
    // Alternate which tree goes first.
    const order = round % 2 === 0 ? sides : [...sides].reverse();
    for (const side of order) {
      for (const needle of NEEDLES) {
        const search = (rows) => {
          const started = performance.now();
          const found = side.page.filterAddresses(rows, { ...side.page.defaultFilters(), search: needle });
          const took = performance.now() - started;
          if (found.length === 0) throw new Error('the search found nothing');
          return took;
        };
        const tag = `${round}${needle}${side.root.length}`;
        await side.i18n.applyLanguage('zh-CN');
        let rows = records(tag);
        side.times[`${needle} zh-CN after load`].push(search(rows));
        await side.i18n.applyLanguage('en-US');
        side.times[`${needle} en-US after switch`].push(search(rows));
        rows = records(`${tag}e`);
        side.times[`${needle} en-US after load`].push(search(rows));
        await side.i18n.applyLanguage('zh-CN');
        side.times[`${needle} zh-CN after switch`].push(search(rows));
        // Where the page makes the searched texts between its work once the records load, the search after that.
        if (side.page.prepareSearch) {
          for (const language of ['zh-CN', 'en-US']) {
            await side.i18n.applyLanguage(language);
            rows = records(`${tag}p${language}`);
            side.page.prepareSearch({ ipAddresses: rows, prefixes: [], vlans: [], vlanGroups: [] }, ADDRESSES);
            await new Promise((resolve) => setTimeout(resolve, 0));
            side.times[`${needle} ${language} prepared`].push(search(rows));
          }
        }
      }
    }
    const rows = records(`${round}r`);
    for (const needle of NEEDLES) {
      const started = performance.now();
      const found = rows.filter((row) =>
        [row.address_cidr, row.host_ip, row.mac_address, row.description, row.user_note, row.prefix_cidr].join('\n').toLowerCase().includes(needle),
      );
      reference[needle].push(performance.now() - started);
      if (found.length === 0) throw new Error('the reference found nothing');
    }
    loads.push(load());
  }
  for (const needle of NEEDLES) console.log(`plain filter (reference) ${needle.padEnd(9)} ${figures(reference[needle])}`);
  for (const side of sides) {
    console.log(side.root);
    for (const name of cases) if (side.times[name].length) console.log(`  ${name.padEnd(28)} ${figures(side.times[name])}`);
  }
  console.log(`load average per round: ${loads.join(' | ')}`);
} finally {
  for (const side of sides) await side.server.close();
}
