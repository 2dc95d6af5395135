import { describe, expect, it } from 'vitest';
import { coreErrorText } from './coreErrors';

describe('core errors in the interface language', () => {
  it.each([
    ['无法连接到 10.0.0.1:2222（连接被拒绝，请检查 SSH 服务是否开启、SSH 端口 2222 是否正确）', 'en-US', 'Cannot connect to 10.0.0.1:2222: the connection was refused. Check that SSH is enabled and that port 2222 is right.'],
    ['密码认证失败，目标: 10.0.0.1（请检查用户名和密码是否正确）', 'en-US', 'Password authentication failed on 10.0.0.1. Check the user name and password.'],
    ['用户名或密码错误', 'en-US', 'Invalid user name or password.'],
    ['Failed to connect to 10.0.0.1:22: Connection refused', 'zh-CN', '无法连接到 10.0.0.1:22（连接被拒绝，端口上没有服务）'],
    ['No output received from device', 'zh-CN', '设备没有返回任何输出'],
    ['无法连接到 10.0.0.1:23（连接超时或设备离线，请检查 Telnet 服务与端口）', 'zh-CN', '无法连接到 10.0.0.1:23（连接超时或设备离线，请检查 Telnet 服务与端口）'],
    ['something the interface has never seen', 'en-US', 'something the interface has never seen'],
  ] as const)('%s (%s)', (message, language, shown) => {
    expect(coreErrorText(message, language)).toBe(shown);
  });
});
