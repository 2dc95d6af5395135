import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  authProtocols,
  defaultPorts,
  defaultTimeouts,
  positiveOr,
  privProtocols,
  securityLevels,
  type TemplateOf,
  timeoutLimits,
} from '../../devices/connectionTemplates';
import type { SnmpVersion } from '../../devices/snmpVersion';

/** A number field that reads 0 or nothing as the protocol default; the typed text stays while it has focus. */
export function NumberField(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  fallback: number;
  onChange: (n: number) => void;
  testId: string;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <label className="kv-field">
      <span>{props.label}</span>
      <input
        type="number"
        min={props.min}
        max={props.max}
        value={draft ?? String(props.value)}
        onChange={(e) => {
          setDraft(e.target.value);
          props.onChange(Math.min(props.max, positiveOr(e.target.value, props.fallback)));
        }}
        onBlur={() => setDraft(null)}
        data-testid={props.testId}
      />
    </label>
  );
}

export function Field(props: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  testId: string;
  secret?: boolean;
  required?: boolean;
  placeholder?: string;
}) {
  return (
    <label className="kv-field">
      <span>
        {props.label}
        {props.required && <span className="kv-required">*</span>}
      </span>
      <input
        type={props.secret ? 'password' : 'text'}
        autoComplete="off"
        value={props.value}
        placeholder={props.placeholder}
        onChange={(e) => props.onChange(e.target.value)}
        data-testid={props.testId}
      />
    </label>
  );
}

export function Choice(props: { label: string; value: string; options: Array<[string, string]>; onChange: (v: string) => void; testId: string }) {
  return (
    <label className="kv-field">
      <span>{props.label}</span>
      <select value={props.value} onChange={(e) => props.onChange(e.target.value)} data-testid={props.testId}>
        {props.options.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The SNMP fields shared by the SNMP template manager and the device SNMP dialog. */
export function SnmpFields({ value, set }: { value: Partial<TemplateOf['snmp']>; set: (change: Partial<TemplateOf['snmp']>) => void }) {
  const { t } = useTranslation();
  const m = (key: string) => t(`connectionTemplates.manager.${key}`);
  const level = value.securityLevel ?? 'authNoPriv';
  return (
    <>
      <Choice
        label={m('version')}
        value={value.version ?? 'v2c'}
        options={[
          ['v2c', 'SNMPv2c'],
          ['v3', 'SNMPv3'],
        ]}
        onChange={(v) => set({ version: v as SnmpVersion })}
        testId="snmp-version"
      />
      <NumberField
        label={m('port')}
        value={value.port ?? 161}
        min={1}
        max={65535}
        fallback={defaultPorts.snmp}
        onChange={(port) => set({ port })}
        testId="snmp-port"
      />
      <NumberField
        label={m('timeout')}
        value={value.timeout ?? 5}
        min={1}
        max={timeoutLimits.snmp}
        fallback={defaultTimeouts.snmp}
        onChange={(timeout) => set({ timeout })}
        testId="snmp-timeout"
      />
      <Choice
        label={m('retries')}
        value={String(value.retries ?? 1)}
        options={[0, 1, 2, 3, 4, 5].map((n) => [String(n), String(n)])}
        onChange={(v) => set({ retries: positiveOr(v, 1) })}
        testId="snmp-retries"
      />
      {value.version !== 'v3' ? (
        <Field label={m('community')} required secret value={value.community ?? ''} onChange={(community) => set({ community })} testId="snmp-community" />
      ) : (
        <>
          <Field label={m('username')} value={value.username ?? ''} onChange={(username) => set({ username })} testId="snmp-username" />
          <Choice
            label={m('securityLevel')}
            value={level}
            options={securityLevels.map((l) => [l, l])}
            onChange={(v) => set({ securityLevel: v as TemplateOf['snmp']['securityLevel'] })}
            testId="snmp-level"
          />
          {level !== 'noAuthNoPriv' && (
            <>
              <Choice
                label={m('authProtocol')}
                value={value.authProtocol ?? 'sha1'}
                options={authProtocols.map((p) => [p, p.toUpperCase()])}
                onChange={(authProtocol) => set({ authProtocol })}
                testId="snmp-auth-protocol"
              />
              <Field
                label={m('authPassword')}
                secret
                value={value.authPassword ?? ''}
                onChange={(authPassword) => set({ authPassword })}
                testId="snmp-auth-password"
              />
            </>
          )}
          {level === 'authPriv' && (
            <>
              <Choice
                label={m('privProtocol')}
                value={value.privProtocol ?? 'aes128'}
                options={privProtocols.map((p) => [p, p.toUpperCase()])}
                onChange={(privProtocol) => set({ privProtocol })}
                testId="snmp-priv-protocol"
              />
              <Field
                label={m('privPassword')}
                secret
                value={value.privPassword ?? ''}
                onChange={(privPassword) => set({ privPassword })}
                testId="snmp-priv-password"
              />
            </>
          )}
        </>
      )}
    </>
  );
}
