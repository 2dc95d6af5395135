import { describe, expect, it } from 'vitest';
import { lineFailure, shownError } from './coreErrors';
import type { CoreLine } from './native';
import { coreLine } from './coreLines.testing';

// A device job's failure as the core sends it inside the job's result (the SSH and Telnet job, the file upload,
// the batch run): a kinded line, quoted causes members of it with their own kinds. Each is worded by its kind in either
// language, whatever the core's text reads; English never shows a Han character.

const line = coreLine;

const passwordFailed = line('Password authentication failed for 10.0.0.7', 'sshPasswordFailed', { address: '10.0.0.7' });
const refused = line('Failed to connect to 10.0.0.7:22: Connection refused', 'refused', { address: '10.0.0.7', port: '22' });
const rejected = "% Invalid input detected at '^' marker.";
const diskFull = line('the device answered "scp: /flash/vrp.cc: No space left on device"', 'uploadDeviceAnswered', {
  answer: 'scp: /flash/vrp.cc: No space left on device',
});

const FAILURES: Array<[string, CoreLine, string, string]> = [
  [
    'ssh: wrong password',
    passwordFailed,
    'Password authentication failed on 10.0.0.7. Check the user name and password.',
    '密码认证失败，目标: 10.0.0.7（请检查用户名和密码是否正确）',
  ],
  [
    'ssh: refused port',
    refused,
    'Cannot connect to 10.0.0.7:22: the connection was refused (nothing listens on the port).',
    '无法连接到 10.0.0.7:22（连接被拒绝，端口上没有服务）',
  ],
  [
    'ssh: a peer that never speaks',
    line('Timed out after 1 s waiting for the SSH banner of 10.0.0.7', 'sshBannerTimedOut', { address: '10.0.0.7', wait: '1' }),
    'Timed out after 1 s waiting for the SSH banner of 10.0.0.7. Check that the port runs an SSH service.',
    '等待 10.0.0.7 的 SSH 标识（banner）超时（1 秒），请确认该端口上运行的是 SSH 服务',
  ],
  [
    'ssh and telnet: the device rejects the command',
    line(rejected, 'deviceAnswered', { message: rejected }),
    `The device answered with an error: ${rejected}`,
    `设备返回错误: ${rejected}`,
  ],
  [
    'telnet: wrong password',
    line('Telnet 登录失败：设备拒绝了用户名或密码（请检查设备的登录凭据）', 'telnetLoginRefused'),
    'Telnet sign-in failed: the device refused the user name or password. Check its login credentials.',
    'Telnet 登录失败：设备拒绝了用户名或密码（请检查设备的登录凭据）',
  ],
  [
    'telnet: refused port',
    line('无法连接到 10.0.0.7:23（连接被拒绝，请检查 Telnet 服务与端口）', 'telnetRefused', { address: '10.0.0.7', port: '23' }),
    'Cannot connect to 10.0.0.7:23: the connection was refused. Check the Telnet service and port.',
    '无法连接到 10.0.0.7:23（连接被拒绝，请检查 Telnet 服务与端口）',
  ],
  [
    'telnet: a peer that never speaks',
    line('Telnet 登录超时：未等到设备提示符（请检查登录提示与登录凭据）', 'telnetLoginTimedOut'),
    'Telnet sign-in timed out: the device prompt never came. Check the login prompts and credentials.',
    'Telnet 登录超时：未等到设备提示符（请检查登录提示与登录凭据）',
  ],
  [
    'a device that closes during a line',
    line('Device closed the connection during "display version"', 'deviceClosed', { command: 'display version' }),
    'The device closed the connection while running "display version".',
    '设备在执行“display version”时关闭了连接',
  ],
  [
    'an output cut at its size',
    line('[输出已截断：超过 4 MB 上限]', 'outputCutSize', { limit: '4' }),
    '[Output cut: over the 4 MB limit]',
    '[输出已截断：超过 4 MB 上限]',
  ],
  [
    'an output cut at its time',
    line('[输出已截断：超过 600 秒执行时限]', 'outputCutTime', { seconds: '600' }),
    '[Output cut: over the 600 s time limit]',
    '[输出已截断：超过 600 秒执行时限]',
  ],
  [
    'an unconfirmed commit',
    line('Commit command did not return a confirmed completion message before timeout', 'commitUnconfirmed'),
    'The commit did not confirm its completion before the time limit.',
    '提交（commit）在时限内没有返回确认完成的信息',
  ],
  ['no command', line('No command provided', 'noCommand'), 'No command was given.', '没有要执行的命令'],
  [
    'upload: the device refuses the target',
    line('Failed to open remote SCP target: /proc/a.bin', 'scpTargetFailed', { path: '/proc/a.bin' }),
    'The device did not accept /proc/a.bin as an SCP target.',
    '设备不接受 /proc/a.bin 作为 SCP 目标',
  ],
  [
    'upload: both ways failed, each cause by its own kind',
    line(`SCP failed: ${passwordFailed.text}; SFTP failed: ${passwordFailed.text}`, 'uploadBothFailed', { scp: passwordFailed, sftp: passwordFailed }),
    'SCP failed: Password authentication failed on 10.0.0.7. Check the user name and password.; SFTP failed: Password authentication failed on 10.0.0.7. Check the user name and password.',
    'SCP 失败: 密码认证失败，目标: 10.0.0.7（请检查用户名和密码是否正确）；SFTP 失败: 密码认证失败，目标: 10.0.0.7（请检查用户名和密码是否正确）',
  ],
  [
    'upload: SCP to a full disk, what is left there asked by SFTP',
    line(
      'Failed to copy file to remote path: /flash/vrp.cc (the device answered "scp: /flash/vrp.cc: No space left on device"; SCP confirms no byte before the end of the file; asked by SFTP, the device holds 5242880 of its 20971520 bytes in the partial file left there)',
      'uploadScpLeft',
      { path: '/flash/vrp.cc', total: '20971520', held: '5242880', cause: diskFull },
    ),
    'Copying to /flash/vrp.cc failed (the device answered "scp: /flash/vrp.cc: No space left on device"); SCP confirms no byte before the end of the file. Asked by SFTP, the device holds 5242880 of its 20971520 bytes in the partial file left there.',
    '复制到 /flash/vrp.cc 失败（设备回答“scp: /flash/vrp.cc: No space left on device”）：SCP 在文件结束前不确认任何字节；经 SFTP 查询，设备上留下的不完整文件有 5242880 / 20971520 字节',
  ],
  [
    'batch: an address that cannot be reached, its cause by its own kind',
    line(`连接失败: ${refused.text}`, 'batchConnectFailed', { reason: refused }),
    'Connection failed: Cannot connect to 10.0.0.7:22: the connection was refused (nothing listens on the port).',
    '连接失败: 无法连接到 10.0.0.7:22（连接被拒绝，端口上没有服务）',
  ],
  [
    'batch: a job that broke',
    line('任务执行时出现内部错误（详情见日志）', 'batchJobFailed', {}),
    'The job stopped on an internal fault (the log has the details).',
    '任务执行时出现内部错误（详情见日志）',
  ],
  [
    "batch: a job that broke, as an earlier release stored it with the library's words",
    line('任务执行错误: bad_alloc', 'batchJobFailed', { reason: 'bad_alloc' }),
    'The job stopped on an internal fault (the log has the details).',
    '任务执行时出现内部错误（详情见日志）',
  ],
];

const HAN = /\p{Script=Han}/u;

describe("a device job's failure in its result", () => {
  it.each(FAILURES)('%s', (_name, failure, english, chinese) => {
    expect(shownError(failure, 'en-US')).toBe(english);
    expect(shownError(failure, 'zh-CN')).toBe(chinese);
    expect(english).not.toMatch(HAN);
    // Thrown on by a reader (configuration capture, the workbench), it keeps its kind.
    const thrown = lineFailure(failure, 'fallback');
    expect(shownError(thrown, 'en-US')).toBe(english);
    expect(thrown.message).toBe(failure.text);
  });

  it("an older record keeps its bare text, and a missing error takes the reader's own words", () => {
    expect(shownError(lineFailure('旧的错误文本', 'fallback'), 'en-US')).toBe('旧的错误文本');
    expect(shownError(lineFailure(null, '配置采集失败'), 'en-US')).toBe('配置采集失败');
    expect(shownError(lineFailure({ text: '', kind: 'other', params: {} }, '配置采集失败'), 'en-US')).toBe('配置采集失败');
  });
});
