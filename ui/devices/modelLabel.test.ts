import { describe, expect, it } from 'vitest';
import { editableModel, modelLabel } from './modelLabel';

describe('modelLabel', () => {
  // Only the exact placeholder a NetBox import stores for a device without a model is worded; a real model that
  // reads like it (in either language's wording or case) stays as it is.
  it.each([
    ['未知型号', 'en-US', 'Unknown model'],
    ['未知型号', 'zh-CN', '未知型号'],
    ['Unknown', 'en-US', 'Unknown'],
    ['unknown', 'zh-CN', 'unknown'],
    ['Unknown model', 'zh-CN', 'Unknown model'],
    ['unknown model', 'en-US', 'unknown model'],
    [' 未知型号 ', 'en-US', ' 未知型号 '],
    ['CE6850', 'en-US', 'CE6850'],
    ['', 'en-US', ''],
    [undefined, 'en-US', ''],
  ] as const)('%j in %s reads %j', (model, language, shown) => {
    expect(modelLabel(model, language)).toBe(shown);
  });
});

describe('editableModel', () => {
  // A form or a spreadsheet cell holds no word in place of a missing model; every real model stays as stored.
  it.each([
    ['未知型号', ''],
    ['Unknown model', 'Unknown model'],
    [' 未知型号 ', ' 未知型号 '],
    ['CE6850', 'CE6850'],
    ['', ''],
    [undefined, ''],
    [null, ''],
  ] as const)('%j edits as %j', (model, edited) => {
    expect(editableModel(model)).toBe(edited);
  });
});
