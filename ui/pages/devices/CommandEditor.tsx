import { Trash2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { type DeviceRecord, vendorFamilies, type VendorFamily } from '../../devices';
import * as editor from '../../devices/commandEditor';
import { type CommandProfile, loadCommandProfiles, loadCommandTemplates, saveCommandProfiles, saveCommandTemplates } from '../../devices/commandSets';
import { showNotice } from '../../shell/dialog';

type Scope = 'selected' | 'filtered' | 'all';

interface EditorProps {
  mode: 'vendor' | 'device';
  device?: DeviceRecord;
  filtered: DeviceRecord[];
  ticked: DeviceRecord[];
  all: DeviceRecord[];
  onClose: () => void;
}

/** The fields of a command set by section, with per-field delete and the custom items. */
function SetFields<T extends editor.CommandSetDraft>({ set, mode, onChange }: { set: T; mode: 'profile' | 'device'; onChange: (next: T) => void }) {
  const { t } = useTranslation();
  const e = (key: string, values?: Record<string, unknown>) => t(`connectionTemplates.editor.${key}`, values ?? {});
  const shown = editor.shownCommands(set, mode);
  return (
    <>
      {editor.visibleFields(set, mode).map(({ section, fields }) => (
        <fieldset key={section} className="kv-command-section" data-testid={`section-${section}`}>
          <legend>{e(`sections.${section}`)}</legend>
          {fields.map((field) => (
            <label key={field.key} className="kv-command-row">
              <span>{field.label}</span>
              <input
                value={shown[field.key] ?? ''}
                title={field.hint}
                onChange={(ev) => onChange(editor.setCommand(set, field.key, ev.target.value))}
                data-testid={`command-${field.key}`}
              />
              <button
                type="button"
                className="kv-link"
                title={e('deleteField', { label: field.label })}
                aria-label={e('deleteField', { label: field.label })}
                onClick={() => onChange(editor.deleteCommand(set, field.key))}
                data-testid={`delete-${field.key}`}
              >
                {e('delete')}
              </button>
            </label>
          ))}
          {(set.customCommands ?? [])
            .filter((item) => (item.section ?? 'collection') === section)
            .map((item) => (
              <div key={item.key} className="kv-command-row" data-testid="custom-item">
                <input
                  value={item.label ?? ''}
                  placeholder={e('customLabelPlaceholder')}
                  onChange={(ev) => onChange(editor.changeCustomItem(set, item.key, { label: ev.target.value }))}
                  data-testid="custom-label"
                />
                <input
                  value={item.command}
                  placeholder={e('customCommandPlaceholder')}
                  onChange={(ev) => onChange(editor.changeCustomItem(set, item.key, { command: ev.target.value }))}
                  data-testid="custom-command"
                />
                <button
                  type="button"
                  className="kv-link"
                  title={e('deleteCustom')}
                  aria-label={e('deleteCustom')}
                  onClick={() => onChange(editor.removeCustomItem(set, item.key))}
                >
                  <Trash2 size={14} />
                </button>
              </div>
            ))}
          {editor.customSections.includes(section) && (
            <button type="button" className="kv-button" onClick={() => onChange(editor.addCustomItem(set, section))} data-testid={`add-custom-${section}`}>
              {e('addCustom')}
            </button>
          )}
        </fieldset>
      ))}
    </>
  );
}

/** The command profile library, or one device's effective commands. */
export function CommandEditor({ mode, device, filtered, ticked, all, onClose }: EditorProps) {
  const { t } = useTranslation();
  const e = (key: string, values?: Record<string, unknown>) => t(`connectionTemplates.editor.${key}`, values ?? {});
  const vendorName = (family: string) => t(`devices.vendors.${family}`, { defaultValue: family });
  const [library, setLibrary] = useState<CommandProfile[]>(() => (mode === 'vendor' ? loadCommandProfiles() : []));
  const [selectedId, setSelectedId] = useState<string | undefined>(() => library[0]?.id);
  const [deviceSet, setDeviceSet] = useState(() => (mode === 'device' && device ? editor.effectiveCommandSet(device, loadCommandTemplates()) : null));
  const [edited, setEdited] = useState(false);
  const [scope, setScope] = useState<Scope>('filtered');
  const [overwrite, setOverwrite] = useState(true);
  const selected = library.find((profile) => profile.id === selectedId) ?? library[0];

  const storeLibrary = (next: CommandProfile[]) => {
    setLibrary(next);
    saveCommandProfiles(next);
  };
  const changeSelected = (next: CommandProfile) => storeLibrary(library.map((profile) => (profile.id === next.id ? next : profile)));
  const addProfile = () => {
    const created = editor.newProfile(library, selected);
    storeLibrary([...library, created]);
    setSelectedId(created.id);
  };
  const deleteProfile = () => {
    if (library.length <= 1) return showNotice({ title: t('devices.noticeTitle'), message: e('keepOne') });
    const rest = library.filter((profile) => profile.id !== selected.id);
    storeLibrary(rest);
    setSelectedId(rest[0].id);
  };
  const handDown = () => {
    const targets = scope === 'all' ? all : scope === 'selected' && ticked.length > 0 ? ticked : filtered;
    editor.applyCommandProfile(selected, targets, overwrite);
  };
  const saveAndClose = () => {
    // Edits of a device's commands are kept as its device-level entry rather than dropped on close.
    if (mode === 'device' && device && deviceSet && edited) saveCommandTemplates(editor.withDeviceSet(loadCommandTemplates(), device, deviceSet));
    onClose();
  };

  const title = mode === 'vendor' ? e('titleLibrary') : e('titleDevice');
  return (
    <div className="kv-backdrop">
      <div className="kv-dialog kv-device-form kv-command-editor" role="dialog" aria-modal="true" aria-label={title} data-testid={`command-editor-${mode}`}>
        <div className="kv-settings-header">
          <h2>{title}</h2>
        </div>
        {mode === 'vendor' && selected && (
          <>
            <div className="kv-form-grid">
              <label className="kv-field">
                <span>{e('template')}</span>
                <select value={selected.id} onChange={(ev) => setSelectedId(ev.target.value)} data-testid="profile-select">
                  {library.map((profile) => (
                    <option key={profile.id} value={profile.id}>
                      {profile.name}
                    </option>
                  ))}
                </select>
              </label>
              <label className="kv-field">
                <span>{e('vendor')}</span>
                <select
                  value={selected.vendor}
                  onChange={(ev) => changeSelected(editor.changeVendor(selected, ev.target.value as VendorFamily))}
                  data-testid="profile-vendor"
                >
                  {vendorFamilies.map((family) => (
                    <option key={family} value={family}>
                      {vendorName(family)}
                    </option>
                  ))}
                </select>
              </label>
              <label className="kv-field">
                <span>{e('name')}</span>
                <input
                  value={selected.name ?? ''}
                  onChange={(ev) => changeSelected({ ...selected, name: ev.target.value, updatedAt: new Date().toISOString() })}
                  data-testid="profile-name"
                />
              </label>
              <div className="kv-template-buttons">
                <button type="button" className="kv-button" onClick={addProfile} data-testid="profile-new">
                  {e('newTemplate')}
                </button>
                <button type="button" className="kv-button" onClick={deleteProfile} data-testid="profile-delete">
                  {e('delete')}
                </button>
                <button type="button" className="kv-button" onClick={() => changeSelected(editor.resetToDefaults(selected))} data-testid="profile-reset">
                  {e('reset')}
                </button>
              </div>
            </div>
            <SetFields set={selected} mode="profile" onChange={changeSelected} />
            <fieldset className="kv-command-section">
              <legend>{e('scope')}</legend>
              <select value={scope} onChange={(ev) => setScope(ev.target.value as Scope)} data-testid="handdown-scope">
                <option value="selected">{e('scopeSelected')}</option>
                <option value="filtered">{e('scopeFiltered')}</option>
                <option value="all">{e('scopeAll')}</option>
              </select>
              <label className="kv-check">
                <input type="checkbox" checked={overwrite} onChange={(ev) => setOverwrite(ev.target.checked)} data-testid="handdown-overwrite" />
                {e('overwrite')}
              </label>
              <button type="button" className="kv-button" onClick={handDown} data-testid="handdown">
                {e('handDown')}
              </button>
            </fieldset>
          </>
        )}
        {mode === 'device' && device && deviceSet && (
          <>
            <div className="kv-form-grid">
              <label className="kv-field">
                <span>{e('currentDevice')}</span>
                <input readOnly value={`${device.name ?? ''}（${device.ip ?? ''}）`} />
              </label>
              <label className="kv-field">
                <span>{e('vendor')}</span>
                <input readOnly value={vendorName(deviceSet.vendor)} />
              </label>
              <label className="kv-field">
                <span>{e('configName')}</span>
                <input readOnly value={deviceSet.name} />
              </label>
              <div className="kv-template-buttons">
                <button
                  type="button"
                  className="kv-button"
                  onClick={() => {
                    setDeviceSet(editor.resetToDefaults(deviceSet, device));
                    setEdited(true);
                  }}
                  data-testid="device-set-reset"
                >
                  {e('reset')}
                </button>
              </div>
            </div>
            <SetFields
              set={deviceSet}
              mode="device"
              onChange={(next) => {
                setDeviceSet(next);
                setEdited(true);
              }}
            />
          </>
        )}
        <div className="kv-dialog-buttons">
          <button type="button" className="kv-button kv-primary" data-dialog-close onClick={saveAndClose} data-testid="command-editor-close">
            {e('saveClose')}
          </button>
        </div>
      </div>
    </div>
  );
}
