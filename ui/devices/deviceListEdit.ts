type Step<R> = { op: 'replace'; index: number; record: R } | { op: 'add'; record: R } | { op: 'remove'; index: number };

/** A record as the file holds it, a stored record as the page sees it, and whether the reading rules changed that. */
export interface RecordForms<R> {
  fileForm: (record: R) => R;
  pageForm: (stored: R) => R;
  isReformed: (page: R) => boolean;
}

/**
 * The held list in its two forms: as the file holds it, and as the page sees each of those records; `reformed` are the
 * page forms the reading rules changed (a misfiled Juniper vendor, the group taken from the older site member), which
 * the next change writes in their new form.
 */
export interface HeldLists<R> {
  files: R[];
  pages: R[];
  reformed: ReadonlySet<R>;
}

/**
 * One change of the device list, made on a copy of the page's list and noted step by step: it is written as the
 * steps it took, and the held lists follow them, without the whole list compared or mapped again.
 */
export class DeviceListEdit<R extends object> {
  private readonly list: R[];
  private readonly steps: Step<R>[] = [];

  constructor(private readonly held: HeldLists<R>) {
    this.list = [...held.pages];
  }

  /** The list as the steps so far left it. */
  get devices(): readonly R[] {
    return this.list;
  }

  replace(index: number, record: R): void {
    this.list[index] = record;
    this.steps.push({ op: 'replace', index, record });
  }

  add(record: R): void {
    this.list.push(record);
    this.steps.push({ op: 'add', record });
  }

  remove(index: number): void {
    this.list.splice(index, 1);
    this.steps.push({ op: 'remove', index });
  }

  /** Removes every record `drop` picks, from the end, so each step's index still names its record; answers how many. */
  removeWhere(drop: (record: R) => boolean): number {
    const before = this.list.length;
    for (let index = before - 1; index >= 0; index -= 1) {
      if (drop(this.list[index])) this.remove(index);
    }
    return before - this.list.length;
  }

  /**
   * The held lists after the change and the JSON Patch operations on `/devices` that make it; no operations when the
   * change is better written whole (more than `share` of the list).
   */
  result(share: number, forms: RecordForms<R>): { lists: HeldLists<R>; operations: unknown[] | null } {
    for (const record of this.held.reformed) {
      const index = this.list.indexOf(record);
      if (index >= 0) this.steps.push({ op: 'replace', index, record });
    }
    if (this.steps.length > Math.max(this.held.files.length, this.list.length) * share) {
      const files = this.list.map(forms.fileForm);
      const pages = files.map(forms.pageForm);
      return { lists: { files, pages, reformed: new Set(pages.filter(forms.isReformed)) }, operations: null };
    }
    const files = [...this.held.files];
    const pages = [...this.held.pages];
    const reformed = new Set<R>();
    const place = (stored: R) => {
      const page = forms.pageForm(stored);
      if (forms.isReformed(page)) reformed.add(page);
      return page;
    };
    const operations = this.steps.map((step) => {
      if (step.op === 'remove') {
        files.splice(step.index, 1);
        pages.splice(step.index, 1);
        return { op: 'remove', path: `/devices/${step.index}` };
      }
      const stored = forms.fileForm(step.record);
      if (step.op === 'add') {
        files.push(stored);
        pages.push(place(stored));
        return { op: 'add', path: '/devices/-', value: stored };
      }
      files[step.index] = stored;
      pages[step.index] = place(stored);
      return { op: 'replace', path: `/devices/${step.index}`, value: stored };
    });
    return { lists: { files, pages, reformed }, operations };
  }
}
