import { describe, expect, it } from 'vitest';
import { explainConfiguration } from '.';

describe('the interface explanation of a configuration', () => {
  it('takes the device, the text and a progress callback, and answers without a model instead of throwing', async () => {
    const progress: string[] = [];
    const outcome = await explainConfiguration({ name: 'sw-1', vendor: 'huawei' }, 'sysname sw-1', (text) => progress.push(text));
    expect(outcome.success).toBe(false);
    expect(outcome.explanation).toBeNull();
    expect(outcome.error).toBe("未配置 AI 模型，请在'模型设置'中配置");
    expect(progress[0]).toBe('正在检查 AI 配置...');
  });
});
