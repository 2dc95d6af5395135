import { Component, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { CollectionResult, CommandRun, CustomResult } from '../../collection/engine';
import { completeOutput, parseKeyValues, parseTextTable, parseTransceiverDiagnostics, parseVersionInfo, type TextTable } from '../../collection/parsers';
import { readNeighborOutput } from '../../topology';
import { collectionErrorLine } from '../../devices/collectionErrorLines';
import { interfaceVendorOf } from '../../devices/vendors';
import {
  isShortSingleLine,
  journalWarning,
  customResultLabel,
  customResultOutput,
  logLevelTone,
  rawPanelText,
  resultSerial,
  runErrorText,
  runShownText,
  statusTone,
  usageTone,
  visibleInterfaceRows,
} from '../../collection/views';

export const zhTime = (value: unknown) => {
  const date = new Date(String(value ?? ''));
  return Number.isNaN(date.getTime()) ? String(value ?? '-') : date.toLocaleString('zh-CN');
};

export function Badge({ text, tone }: { text: string; tone: string }) {
  return <span className={`kv-badge kv-tone-${tone}`}>{text}</span>;
}

export function RawPanel({ run, empty }: { run?: { command?: string; output?: string; error?: string }; empty: string }) {
  const { t } = useTranslation();
  const { text, truncated } = rawPanelText(run);
  if (!text) {
    return (
      <p className="kv-hint kv-collect-empty" data-testid="raw-empty">
        ∅ {empty}
      </p>
    );
  }
  return (
    <div className="kv-collect-raw" data-testid="raw-panel">
      <h4>
        {t('collection.raw.title')}
        {run?.command ? ` · ${run.command}` : ''}
      </h4>
      <pre>{truncated ? `${text}\n\n${t('collection.raw.truncated')}` : text}</pre>
    </div>
  );
}

export function Table({ title, headers, rows }: { title?: string; headers: string[]; rows: unknown[][] }) {
  const show = (value: unknown) =>
    value === undefined || value === null || value === ''
      ? '-'
      : typeof value === 'string' || typeof value === 'number'
        ? String(value)
        : JSON.stringify(value);
  return (
    <div className="kv-collect-table">
      {title && <h4>{title}</h4>}
      <table>
        <thead>
          <tr>
            {headers.map((header, i) => (
              <th key={i}>{header}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row, r) => (
            <tr key={r}>
              {row.map((value, c) => (
                <td key={c}>{show(value)}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Card({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="kv-collect-card">
      <span>{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

/** A tab that fails to render is replaced by a notice; the key of the guard resets it on tab switch. */
export class TabGuard extends Component<{ title: string; message: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error('采集标签页渲染失败:', error);
  }
  render() {
    if (this.state.failed) {
      return (
        <div className="kv-collect-guard" role="alert" data-testid="tab-guard">
          <strong>{this.props.title}</strong>
          <p>{this.props.message}</p>
        </div>
      );
    }
    return this.props.children;
  }
}

export function DeviceTab({ result }: { result: CollectionResult }) {
  const { t } = useTranslation();
  const runs = result.data.commandOutputs ?? {};
  const info = parseVersionInfo(completeOutput(runs.get_version));
  const serial = resultSerial(result.data);
  if (!info && !serial) return <RawPanel run={runs.get_version} empty={t('collection.empty.device')} />;
  const cards: Array<[string, string | undefined]> = [
    [t('collection.device.serial'), serial ?? undefined],
    [t('collection.device.product'), info?.productName || info?.osName],
    [t('collection.device.software'), info?.softwareVersion],
    [t('collection.device.patch'), info?.patchVersion],
    [t('collection.device.uptime'), info?.uptime],
    [t('collection.device.startup'), info?.startupTime],
    [t('collection.device.memory'), info?.memorySize],
    [t('collection.device.flash'), info?.flashSize],
  ];
  return (
    <div>
      {runs.get_version?.command && (
        <p className="kv-hint">
          {t('collection.device.command', { command: runs.get_version.command })}
          {runs.get_serial?.command ? t('collection.device.serialCommand', { command: runs.get_serial.command }) : ''}
        </p>
      )}
      <div className="kv-collect-cards">
        {cards
          .filter(([, value]) => value)
          .map(([label, value]) => (
            <Card key={label} label={label} value={value} />
          ))}
      </div>
      {info && info.boardRows.length > 0 && (
        <Table
          title={t('collection.device.boards')}
          headers={[t('collection.device.component'), t('collection.device.componentVersion')]}
          rows={info.boardRows.map((row) => [row.label, row.value])}
        />
      )}
      {info && info.extraRows.length > 0 && (
        <Table
          title={t('collection.device.extras')}
          headers={[t('collection.device.field'), t('collection.device.content')]}
          rows={info.extraRows.map((row) => [row.label, row.value])}
        />
      )}
    </div>
  );
}

export function InterfacesTab({ result }: { result: CollectionResult }) {
  const { t } = useTranslation();
  const { rows, hidden } = visibleInterfaceRows(result.data.interfaces);
  if (rows.length === 0) return <RawPanel run={result.data.commandOutputs?.get_interfaces} empty={t('collection.empty.interfaces')} />;
  const grouped = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value.toLocaleString() : value);
  const green = (value: unknown, words: string[]) => typeof value === 'string' && words.includes(value.toLowerCase());
  return (
    <div>
      {hidden > 0 && (
        <p className="kv-hint" data-testid="interfaces-limited">
          {t('collection.interfaces.limited', { count: hidden })}
        </p>
      )}
      <div className="kv-collect-table">
        <table data-testid="interfaces-table">
          <thead>
            <tr>
              {(['name', 'physical', 'protocol', 'inUtil', 'outUtil', 'inErrors', 'outErrors'] as const).map((key) => (
                <th key={key}>{t(`collection.interfaces.${key}`)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((row, index) => (
              <tr key={index}>
                <td>{row.interface || '-'}</td>
                <td className={green(row.physical, ['up', 'connected']) ? 'kv-tone-green' : 'kv-tone-red'}>{row.physical || 'unknown'}</td>
                <td className={green(row.protocol, ['up']) ? 'kv-tone-green' : 'kv-tone-red'}>{row.protocol || '-'}</td>
                <td>{row.inUtilization ?? '-'}</td>
                <td>{row.outUtilization ?? '-'}</td>
                <td>{row.inErrors === undefined || row.inErrors === null ? '-' : String(grouped(row.inErrors))}</td>
                <td>{row.outErrors === undefined || row.outErrors === null ? '-' : String(grouped(row.outErrors))}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}

export function NeighborsTab({ result, vendor }: { result: CollectionResult; vendor?: string }) {
  const { t } = useTranslation();
  const run = result.data.commandOutputs?.get_neighbors;
  const text = (result.data.neighbors ?? '').trim() || (run?.output ?? '').trim();
  if (!text) return <RawPanel run={run} empty={t('collection.empty.neighbors')} />;
  const command = run?.command ? <p className="kv-hint">{t('collection.neighbors.command', { command: run.command })}</p> : null;
  // The same reader as topology discovery and the trace, so the tab shows the links they will use.
  const { entries, message } = readNeighborOutput(text, interfaceVendorOf(vendor));
  return (
    <div>
      {command}
      {entries.length > 0 ? (
        <Table
          title={t('collection.neighbors.table')}
          headers={[t('collection.neighbors.local'), t('collection.neighbors.peer'), t('collection.neighbors.port')]}
          rows={entries.map((entry) => [entry.localInterface, entry.peerDeviceName || '-', entry.peerInterface || '-'])}
        />
      ) : (
        <p className="kv-hint">{t('collection.neighbors.none')}</p>
      )}
      {message ? <pre className="kv-collect-message">{message}</pre> : null}
      <div className="kv-collect-raw">
        <h4>{t('collection.neighbors.raw')}</h4>
        <pre>{text}</pre>
      </div>
    </div>
  );
}

export function LogsTab({ result }: { result: CollectionResult }) {
  const { t } = useTranslation();
  const logs = result.data.logs ?? [];
  if (logs.length === 0) return <RawPanel run={result.data.commandOutputs?.get_logs} empty={t('collection.empty.logs')} />;
  return (
    <ul className="kv-collect-logs">
      {logs.map((entry, index) => (
        <li key={index}>
          <span>{zhTime(entry.timestamp)}</span>{' '}
          <Badge text={entry.level} tone={logLevelTone(entry.level) === 'neutral' ? 'blue' : logLevelTone(entry.level)} /> {entry.message}
        </li>
      ))}
    </ul>
  );
}

/** Content shown as the first form that fits: optics table, text table, key-value table, badge, raw. */
function ShapedOutput({ title, text, tableTitle }: { title: string; text: string; tableTitle?: string }) {
  const { t } = useTranslation();
  const table: TextTable | null = parseTransceiverDiagnostics(text) ?? parseTextTable(text);
  if (table) return <Table title={tableTitle ?? title} headers={table.headers} rows={table.rows} />;
  const pairs = parseKeyValues(text);
  if (pairs) return <Table title={tableTitle ?? title} headers={[t('collection.device.field'), t('collection.device.content')]} rows={pairs} />;
  if (isShortSingleLine(text)) {
    return (
      <p>
        {title} <Badge text={text.trim()} tone={statusTone(text)} />
      </p>
    );
  }
  return (
    <div className="kv-collect-raw">
      <h4>{title}</h4>
      <pre>{text}</pre>
    </div>
  );
}

const HARDWARE_ITEMS = [
  ['fans', 'get_fans'],
  ['power', 'get_power'],
  ['modules', 'get_modules'],
  ['transceivers', 'get_transceivers'],
  ['optical', 'get_optical'],
] as const;

export function HardwareTab({ result }: { result: CollectionResult }) {
  const { t } = useTranslation();
  const { data } = result;
  const runs = data.commandOutputs ?? {};
  const has = (run?: CommandRun) => Boolean(run && ((run.output ?? '').trim() || (run.error ?? '').trim()));
  const showCpu = Boolean(data.cpuUsage) || has(runs.get_cpu);
  const showMemory = Boolean(data.memoryUsage) || has(runs.get_memory);
  const fromHardware = HARDWARE_ITEMS.filter(([field]) => data.hardware?.[field]);
  const items: Array<[string, string]> =
    fromHardware.length > 0
      ? fromHardware.map(([field]) => [t(`collection.hardware.${field}`), data.hardware?.[field] ?? ''])
      : HARDWARE_ITEMS.map(([field, key]): [string, string] => [t(`collection.hardware.${field}`), runShownText(runs[key])]).filter(([, text]) => text);
  if (!showCpu && !showMemory && items.length === 0) return <RawPanel run={undefined} empty={t('collection.empty.hardware')} />;
  const cpu = data.cpuUsage;
  const memory = data.memoryUsage;
  const pct = (value: number) => `${value.toFixed(1)}%`;
  return (
    <div>
      {showCpu && (
        <section>
          <h4>{t('collection.hardware.cpu')}</h4>
          {cpu ? (
            <>
              <div className="kv-collect-cards">
                <Card label={t('collection.hardware.current')} value={pct(cpu.current)} />
                <Card label={t('collection.hardware.avg5m')} value={pct(cpu.max5Min)} />
                <Card label={t('collection.hardware.avg1m')} value={pct(cpu.max1Min)} />
                <Card label={t('collection.hardware.avg5s')} value={pct(cpu.max1Sec)} />
                {typeof cpu.interrupt5Sec === 'number' && <Card label={t('collection.hardware.interrupt5s')} value={pct(cpu.interrupt5Sec)} />}
              </div>
              <h4>{t('collection.hardware.trend')}</h4>
              <div className="kv-collect-bar">
                <span>{t('collection.hardware.now')}</span>
                <div className={`kv-tone-bg-${usageTone(cpu.current)}`} style={{ width: `${Math.min(Math.max(cpu.current, 0), 100)}%` }} />
              </div>
            </>
          ) : (
            <RawPanel run={runs.get_cpu} empty={t('collection.empty.cpu')} />
          )}
        </section>
      )}
      {showMemory && (
        <section>
          <h4>{t('collection.hardware.memory')}</h4>
          {memory && (memory.usage > 0 || memory.total > 0 || memory.used > 0 || memory.free > 0) ? (
            <div className="kv-collect-cards">
              <Card label={t('collection.hardware.current')} value={pct(memory.usage)} />
              <Card label={t('collection.hardware.total')} value={memory.total || '-'} />
              <Card label={t('collection.hardware.used')} value={memory.used || '-'} />
              <Card label={t('collection.hardware.free')} value={memory.free || '-'} />
            </div>
          ) : (
            <RawPanel run={runs.get_memory} empty={t('collection.empty.memory')} />
          )}
        </section>
      )}
      {items.map(([title, text]) => (
        <section key={title}>
          <ShapedOutput title={title} text={text} />
        </section>
      ))}
    </div>
  );
}

export function CustomTab({ result }: { result: CollectionResult }) {
  const { t } = useTranslation();
  const items: CustomResult[] = result.data.customResults ?? [];
  if (items.length === 0) return <p className="kv-hint">{t('collection.empty.custom')}</p>;
  return (
    <div>
      {items.map((item, index) => (
        <div key={`${item.key}-${index}`} className="kv-collect-custom" data-testid="custom-item">
          <p>
            <strong>{customResultLabel(item)}</strong> {item.section === 'hardware' ? t('collection.custom.hardware') : t('collection.custom.general')} ·{' '}
            {item.command} <Badge text={item.success ? t('collection.custom.success') : t('collection.custom.failed')} tone={item.success ? 'green' : 'red'} />
          </p>
          {item.error && <p className="kv-tone-red">{runErrorText(item.error)}</p>}
          {(() => {
            const output = customResultOutput(item);
            const table = parseTextTable(output);
            if (table) return <Table title={t('collection.custom.result')} headers={table.headers} rows={table.rows} />;
            const pairs = parseKeyValues(output);
            if (pairs)
              return <Table title={t('collection.custom.result')} headers={[t('collection.device.field'), t('collection.device.content')]} rows={pairs} />;
            if (isShortSingleLine(output)) return <Badge text={output.trim()} tone={statusTone(output)} />;
            return <pre>{output.trim() ? output : t('collection.empty.noOutput')}</pre>;
          })()}
        </div>
      ))}
    </div>
  );
}

const LINUX_TABS = [
  ['system', 'get_version', 'system'],
  ['uptime', 'get_uptime', 'uptime'],
  ['memory', 'get_memory', 'memoryTab'],
  ['disk', 'get_disk', 'disk'],
  ['network', 'get_interfaces', 'network'],
  ['routes', 'get_routes', 'routes'],
  ['failedServices', 'get_failed_services', 'failedServices'],
  ['topProcesses', 'get_top_processes', 'topProcesses'],
] as const;

export function LinuxView({ result }: { result: CollectionResult }) {
  const { t } = useTranslation();
  const [tab, setTab] = useState(0);
  const runs = result.data.commandOutputs ?? {};
  const [snapshotKey, key, label] = LINUX_TABS[tab];
  const content = result.data.linuxSnapshot?.[snapshotKey] || runShownText(runs[key]);
  const warning = journalWarning(result);
  const usage = result.data.memoryUsage?.usage;
  return (
    <div data-testid="linux-view">
      <div className="kv-collect-cards">
        <Card label={t('collection.linux.target')} value={t('collection.linux.server')} />
        <Card label={t('collection.linux.commands')} value={t('collection.linux.items', { count: Object.keys(runs).length })} />
        <Card label={t('collection.linux.memory')} value={typeof usage === 'number' ? `${usage}%` : '-'} />
      </div>
      {warning && (
        <p className="kv-tone-amber" data-testid="linux-warning">
          {collectionErrorLine(warning)}
        </p>
      )}
      <div className="kv-collect-tabs" role="tablist">
        {LINUX_TABS.map(([, , name], index) => (
          <button key={name} type="button" role="tab" aria-selected={index === tab} className={index === tab ? 'active' : ''} onClick={() => setTab(index)}>
            {t(`collection.linux.${name}`)}
          </button>
        ))}
      </div>
      <div className="kv-collect-raw">
        <h4>
          {t(`collection.linux.${label}`)}
          {runs[key]?.command ? ` · ${runs[key]?.command}` : ''}
        </h4>
        {content.trim() ? <pre>{content}</pre> : <p className="kv-hint">{t('collection.linux.noData')}</p>}
      </div>
    </div>
  );
}
