import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import {
  type ApplyResult,
  defaultPorts,
  defaultTimeouts,
  type Flag,
  newTemplate,
  type Protocol,
  readActiveTemplateId,
  readFlag,
  readTemplates,
  type TemplateOf,
  templateLimit,
  timeoutLimits,
  writeActiveTemplateId,
  writeFlag,
  writeTemplates,
} from '../../devices/connectionTemplates';
import { batchOutcome } from '../../shell/batchOutcome';
import { showNotice } from '../../shell/dialog';
import { showToast } from '../../shell/toast';
import { Choice, Field, NumberField, SnmpFields } from './ConnectionFields';

type AnyTemplate = TemplateOf[Protocol];
const suffix: Record<Protocol, 'Ssh' | 'Telnet' | 'Snmp'> = { ssh: 'Ssh', telnet: 'Telnet', snmp: 'Snmp' };
const protocolNames: Record<Protocol, string> = { ssh: 'SSH', telnet: 'Telnet', snmp: 'SNMP' };

/** A page flag's check box, written through on every change. */
function FlagBox({ flag, label, testId }: { flag: Flag; label: string; testId: string }) {
  const [checked, setChecked] = useState(() => readFlag(flag));
  return (
    <label className="kv-check">
      <input
        type="checkbox"
        checked={checked}
        onChange={(e) => {
          setChecked(e.target.checked);
          writeFlag(flag, e.target.checked);
        }}
        data-testid={testId}
      />
      {label}
    </label>
  );
}

interface ManagerProps {
  protocol: Protocol;
  ticked: DeviceRecord[];
  apply: (devices: DeviceRecord[]) => Promise<ApplyResult>;
  onApplied: () => Promise<void>;
  onClose: () => void;
}

/** One protocol's template manager: every change is written through at once; "save and close" only closes. */
export function TemplateManager({ protocol, ticked, apply, onApplied, onClose }: ManagerProps) {
  const { t } = useTranslation();
  const m = (key: string) => t(`connectionTemplates.manager.${key}`);
  const [list, setList] = useState<AnyTemplate[]>(() => readTemplates(protocol));
  const [activeId, setActiveId] = useState(() => readActiveTemplateId(protocol));
  const [result, setResult] = useState<ApplyResult | null>(null);
  const [applying, setApplying] = useState(false);
  const running = useRef(false);
  const active = list.find((template) => template.id === activeId) ?? list[0];

  const changeList = (next: AnyTemplate[]) => {
    setList(next);
    writeTemplates(protocol, next);
  };
  const choose = (id: string) => {
    setActiveId(id);
    writeActiveTemplateId(protocol, id);
  };
  const edit = (change: Partial<AnyTemplate>) =>
    changeList(list.map((template) => (template.id === active.id ? ({ ...template, ...change } as AnyTemplate) : template)));

  const add = () => {
    if (list.length >= templateLimit) return showNotice({ title: t('devices.noticeTitle'), message: m(`limit${suffix[protocol]}`) });
    const created = newTemplate(protocol, list.length);
    changeList([...list, created]);
    choose(created.id);
  };
  const remove = () => {
    if (list.length <= 1) return showNotice({ title: t('devices.noticeTitle'), message: m('keepOne') });
    const rest = list.filter((template) => template.id !== active.id);
    changeList(rest);
    choose(rest[0].id);
  };
  const runApply = async () => {
    if (running.current) return;
    running.current = true;
    setApplying(true);
    try {
      const outcome = await apply(ticked);
      await onApplied();
      // A clean apply needs no decision: it passes as a toast. Failures, or nothing applied, stay until read.
      if (outcome.failedCount === 0 && outcome.updatedCount > 0) showToast(outcome.message, m(`done${suffix[protocol]}`));
      else setResult(outcome);
    } finally {
      running.current = false;
      setApplying(false);
    }
  };

  const resultTitle = (outcome: ApplyResult) => {
    const ended = batchOutcome({ success: outcome.updatedCount, failed: outcome.failedCount });
    if (ended === 'completed') return m(`done${suffix[protocol]}`);
    return t(`connectionTemplates.manager.${ended}Title`, { protocol: protocolNames[protocol] });
  };
  const ssh = active as TemplateOf['ssh'];
  const title = m(`title${suffix[protocol]}`);
  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-device-form" role="dialog" aria-modal="true" aria-label={title} data-testid={`template-manager-${protocol}`}>
        <div className="kv-settings-header">
          <h2>{title}</h2>
        </div>
        <div className="kv-form-grid">
          <Choice
            label={m('select')}
            value={active.id}
            options={list.map((template) => [template.id, template.name])}
            onChange={choose}
            testId="template-select"
          />
          <div className="kv-template-buttons">
            <button type="button" className="kv-button" onClick={add} data-testid="template-new">
              {m('newTemplate')}
            </button>
            <button type="button" className="kv-button" onClick={remove} data-testid="template-delete">
              {m('deleteTemplate')}
            </button>
          </div>
          <Field label={m('name')} value={active.name} onChange={(name) => edit({ name })} testId="template-name" />
          <Choice
            label={m('hostMode')}
            value={active.hostMode}
            options={[
              ['device_ip', m('hostDevice')],
              ['custom', m('hostCustom')],
            ]}
            onChange={(v) => edit({ hostMode: v as 'device_ip' | 'custom' })}
            testId="template-host-mode"
          />
          {active.hostMode === 'custom' && <Field label={m('host')} value={active.host} onChange={(host) => edit({ host })} testId="template-host" />}
          {protocol !== 'snmp' && (
            <>
              <NumberField
                label={m('port')}
                value={active.port}
                min={1}
                max={65535}
                fallback={defaultPorts[protocol]}
                onChange={(port) => edit({ port })}
                testId="template-port"
              />
              <NumberField
                label={m('timeout')}
                value={active.timeout}
                min={1}
                max={timeoutLimits[protocol]}
                fallback={defaultTimeouts[protocol]}
                onChange={(timeout) => edit({ timeout })}
                testId="template-timeout"
              />
            </>
          )}
          {protocol === 'ssh' && (
            <>
              <Field label={m('username')} required value={ssh.username} onChange={(username) => edit({ username })} testId="template-username" />
              <Choice
                label={m('authMethod')}
                value={ssh.authMethod}
                options={[
                  ['password', m('password')],
                  ['private_key', m('privateKey')],
                ]}
                onChange={(v) => edit({ authMethod: v as 'password' | 'private_key' })}
                testId="template-auth"
              />
              {ssh.authMethod === 'private_key' ? (
                <label className="kv-field">
                  <span>{m('privateKey')}</span>
                  <textarea rows={4} value={ssh.privateKey} onChange={(e) => edit({ privateKey: e.target.value })} data-testid="template-key" />
                </label>
              ) : (
                <Field label={m('password')} secret value={ssh.password} onChange={(password) => edit({ password })} testId="template-password" />
              )}
              <label className="kv-field">
                <span>{m('enablePassword')}</span>
                <input
                  type="password"
                  autoComplete="off"
                  value={ssh.enablePassword}
                  onChange={(e) => edit({ enablePassword: e.target.value })}
                  data-testid="template-enable"
                />
                <small className="kv-hint">{m('enableNote')}</small>
              </label>
            </>
          )}
          {protocol === 'telnet' && (
            <>
              <Field
                label={`${m('username')}${m('optional')}`}
                value={(active as TemplateOf['telnet']).username}
                onChange={(username) => edit({ username })}
                testId="template-username"
              />
              <Field
                label={m('password')}
                required
                secret
                value={(active as TemplateOf['telnet']).password}
                onChange={(password) => edit({ password })}
                testId="template-password"
              />
            </>
          )}
          {protocol === 'snmp' && <SnmpFields value={active as TemplateOf['snmp']} set={(change) => edit(change)} />}
        </div>
        {protocol === 'telnet' && <p className="kv-warning">{m('telnetWarning')}</p>}
        {protocol === 'ssh' && <FlagBox flag="applyOnImport" label={m('applyOnImport')} testId="template-apply-on-import" />}
        <FlagBox flag="autoCollect" label={m(protocol === 'snmp' ? 'autoCollectSnmp' : 'autoCollect')} testId="template-auto-collect" />
        <div className="kv-dialog-buttons">
          <small className="kv-hint">{m('footerNote')}</small>
          <button type="button" className="kv-button" onClick={() => void runApply()} data-testid="template-apply">
            {applying ? m('applying') : m('apply')}
          </button>
          <button type="button" className="kv-button kv-primary" data-dialog-close onClick={onClose} data-testid="template-close">
            {m('saveClose')}
          </button>
        </div>
      </div>
      {result && (
        <div className="kv-backdrop">
          <div className="kv-dialog" role="dialog" aria-modal="true" aria-label={resultTitle(result)} data-testid="template-result">
            <h2>{resultTitle(result)}</h2>
            <p data-testid="template-result-message">{result.message}</p>
            {protocol !== 'telnet' && (
              <dl className="kv-counters">
                <dt>{m('target')}</dt>
                <dd data-testid="result-total">{result.totalCount}</dd>
                <dt>{m('success')}</dt>
                <dd data-testid="result-updated">{result.updatedCount}</dd>
                <dt>{m('failed')}</dt>
                <dd data-testid="result-failed">{result.failedCount}</dd>
              </dl>
            )}
            <div className="kv-dialog-buttons">
              <button type="button" className="kv-button kv-primary" data-dialog-close onClick={() => setResult(null)} data-testid="template-result-ok">
                {m('ok')}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
