import { describe, expect, it } from 'vitest';
import { resources } from '../locales';
import { CORE_TEXT_KINDS, coreErrorText, coreKindKey, coreLineText, errorKindOf, failureLine, recogniseCoreText, shownError } from './coreErrors';
import { CoreFailure } from './native';
import { coreLine } from './coreLines.testing';

// Every core text the interface knows, as the core writes it, with what each language shows: [core text, en-US,
// zh-CN]. Without a zh-CN column the Chinese interface shows the core's own Chinese text unchanged.
const CORE_TEXTS: Array<[string, string, string?]> = [
  [
    '无法连接到 10.0.0.1:2222（连接被拒绝，请检查 SSH 服务是否开启、SSH 端口 2222 是否正确）',
    'Cannot connect to 10.0.0.1:2222: the connection was refused. Check that SSH is enabled and that port 2222 is right.',
  ],
  [
    '无法连接到 10.0.0.1:22（连接超时或设备离线，请检查设备是否在线、网络是否可达、SSH 端口 22 是否正确）',
    'Cannot connect to 10.0.0.1:22: timed out or the device is offline. Check that the device is online and reachable and that SSH port 22 is right.',
  ],
  [
    '无法连接到 10.0.0.1:23（连接被拒绝，请检查 Telnet 服务与端口）',
    'Cannot connect to 10.0.0.1:23: the connection was refused. Check the Telnet service and port.',
  ],
  [
    '无法连接到 10.0.0.1:23（连接超时或设备离线，请检查 Telnet 服务与端口）',
    'Cannot connect to 10.0.0.1:23: timed out or the device is offline. Check the Telnet service and port.',
  ],
  [
    'Failed to connect to 10.0.0.1:22: Connection refused',
    'Cannot connect to 10.0.0.1:22: the connection was refused (nothing listens on the port).',
    '无法连接到 10.0.0.1:22（连接被拒绝，端口上没有服务）',
  ],
  ['Failed to connect to 10.0.0.1:22', 'Cannot connect to 10.0.0.1:22: timed out or unreachable.', '无法连接到 10.0.0.1:22（连接超时或网络不可达）'],
  ['The TCP connection was refused', 'The connection was refused (nothing listens on the port).', '连接被拒绝（端口上没有服务）'],
  ['The TCP connection timed out', 'The connection timed out.', '连接超时'],
  ['The TCP connection failed: Network is unreachable', 'The connection failed: Network is unreachable', '连接失败: Network is unreachable'],
  ['SSH 握手失败，目标: 10.0.0.1（请确认设备已开启 SSH 服务）', 'SSH handshake failed with 10.0.0.1. Make sure SSH is enabled on the device.'],
  [
    'SSH handshake failed for 10.0.0.1',
    'SSH handshake failed with 10.0.0.1. Make sure SSH is enabled on the device.',
    'SSH 握手失败，目标: 10.0.0.1（请确认设备已开启 SSH 服务）',
  ],
  [
    'Timed out after 1.5 s waiting for the SSH banner of 10.0.0.1',
    'Timed out after 1.5 s waiting for the SSH banner of 10.0.0.1. Check that the port runs an SSH service.',
    '等待 10.0.0.1 的 SSH 标识（banner）超时（1.5 秒），请确认该端口上运行的是 SSH 服务',
  ],
  [
    'Timed out after 1.5 s in the SSH handshake with 10.0.0.1: the server sent its banner and then nothing more',
    'Timed out after 1.5 s in the SSH handshake with 10.0.0.1: the server sent its banner and then nothing more.',
    '与 10.0.0.1 的 SSH 握手超时（1.5 秒）：服务器发送标识（banner）后再无响应',
  ],
  [
    'The connection to 10.0.0.1 broke during authentication: Socket error: disconnected',
    'The connection to 10.0.0.1 broke during authentication: Socket error: disconnected',
    '与 10.0.0.1 的连接在认证过程中中断: Socket error: disconnected',
  ],
  ['密码认证失败，目标: 10.0.0.1（请检查用户名和密码是否正确）', 'Password authentication failed on 10.0.0.1. Check the user name and password.'],
  [
    'Password authentication failed for 10.0.0.1',
    'Password authentication failed on 10.0.0.1. Check the user name and password.',
    '密码认证失败，目标: 10.0.0.1（请检查用户名和密码是否正确）',
  ],
  ['私钥认证失败，目标: 10.0.0.1（请检查私钥格式和权限）', 'Private key authentication failed on 10.0.0.1. Check the key format and permissions.'],
  [
    '用于 10.0.0.1 的私钥无法识别：内容不是 PEM 或 OpenSSH 格式的私钥',
    'The private key for 10.0.0.1 cannot be read: it is not a private key in PEM or OpenSSH form.',
  ],
  ['用于 10.0.0.1 的私钥格式不受支持（DSA PRIVATE KEY）', 'The private key for 10.0.0.1 is in a form that is not supported (DSA PRIVATE KEY).'],
  ['与 10.0.0.1 的 SSH 会话在读取命令输出时 30 秒内没有回应', "The SSH session with 10.0.0.1 got no answer for 30 s during reading the command's output."],
  ['与 10.0.0.1 的 Telnet 会话在终端会话时 30 秒内没有回应', 'The Telnet session with 10.0.0.1 got no answer for 30 s during the terminal session.'],
  ['执行主机名解析时程序内部出错（详情已写入日志）', 'An internal fault stopped the host name lookup (the log has the details).'],
  ['执行ssh_execute时内存不足', 'Out of memory during ssh_execute.'],
  ['执行设备任务时系统出错：打开的文件过多', 'The system failed during a device job: too many files are open'],
  ['执行向量化请求时处理 /tmp/a 失败：目录不为空', '/tmp/a could not be handled during the embedding request: the folder is not empty'],
  ['执行ssh_execute时读到的数据不符合预期（详情已写入日志）', 'Data read during ssh_execute was not as expected (the log has the details).'],
  ['命令 ssh_execute 缺少参数 request', 'Command ssh_execute is missing its argument request.'],
  ['命令 ssh_execute 的参数 request 应为JSON 对象，却是列表', 'The argument request of command ssh_execute must be an object, not a list.'],
  ['命令 ssh_execute 的参数 request 中有一项应为字符串，却是数字', 'Within the argument request of command ssh_execute, a value must be text, not a number.'],
  ['命令 ssh_execute 的参数 request 中的 to.port 应为数字，却是字符串', 'In the argument request of command ssh_execute, to.port must be a number, not text.'],
  [
    '命令 probe_device_status 的列表参数 ports 中有一项应为数字，却是字符串',
    'An item of the list argument ports of command probe_device_status must be a number, not text.',
  ],
  ['命令 ssh_execute 的参数 request 中的 mode 须为 auto、shell 之一', 'In the argument request of command ssh_execute, mode must be one of auto、shell.'],
  [
    '命令 ssh_execute 的参数 request 中的 tags[2] 无效（详情已写入日志）',
    'In the argument request of command ssh_execute, tags[2] is not valid (the log has the details).',
  ],
  ['命令 ssh_execute 的参数 request 缺少 ip', 'The argument request of command ssh_execute lacks ip.'],
  ['命令 window.theme 的参数 theme 须为 light、dark 之一', 'The argument theme of command window.theme must be one of light、dark.'],
  ['命令 device_store_patch 的参数 operations 中的 move 不受支持', 'The argument operations of command device_store_patch holds move, which is not supported.'],
  ['命令 ssh_execute 的参数 request 无效（详情已写入日志）', 'The argument request of command ssh_execute is not valid (the log has the details).'],
  [
    '命令 ssh_execute 的参数 request 应为 JSON 值，调用送来的却是字节',
    'The argument request of command ssh_execute must be a JSON value; the call sent bytes.',
  ],
  [
    'Private key authentication failed for 10.0.0.1',
    'Private key authentication failed on 10.0.0.1. Check the key format and permissions.',
    '私钥认证失败，目标: 10.0.0.1（请检查私钥格式和权限）',
  ],
  [
    'Private key authentication failed for 10.0.0.1: the server refused the ecdsa-sha2-nistp256 key',
    'Private key authentication failed on 10.0.0.1: the server refused the ecdsa-sha2-nistp256 key.',
    '私钥认证失败，目标: 10.0.0.1（服务器拒绝了 ecdsa-sha2-nistp256 密钥）',
  ],
  ['私钥认证失败，目标: 10.0.0.1（服务器拒绝了 ssh-ed25519 密钥）', 'Private key authentication failed on 10.0.0.1: the server refused the ssh-ed25519 key.'],
  [
    '10.0.0.1 does not take a password for admin: it offers publickey',
    '10.0.0.1 does not take a password for admin: it offers publickey.',
    '10.0.0.1 不接受 admin 以密码登录（服务器提供的认证方式: publickey）',
  ],
  [
    '10.0.0.1 accepted the password of admin but asks for a further method: publickey',
    '10.0.0.1 accepted the password of admin but asks for a further method: publickey.',
    '10.0.0.1 已接受 admin 的密码，但还要求其他认证方式: publickey',
  ],
  [
    'Private key authentication failed for 10.0.0.1: the key is protected by a passphrase',
    'Private key authentication failed on 10.0.0.1: the key is protected by a passphrase, which is not supported. Store the key without a passphrase.',
    '私钥认证失败，目标: 10.0.0.1（私钥受口令保护，暂不支持带口令的私钥，请保存无口令的私钥）',
  ],
  ['认证失败，目标: 10.0.0.1', 'Authentication failed on 10.0.0.1.'],
  ['Authentication failed for 10.0.0.1', 'Authentication failed on 10.0.0.1.', '认证失败，目标: 10.0.0.1'],
  ['未提供认证方式，请配置密码或私钥', 'No authentication given: configure a password or a private key.'],
  ['No authentication method provided', 'No authentication given: configure a password or a private key.', '未提供认证方式，请配置密码或私钥'],
  ['无效的地址 10.0.0.300:22', 'Invalid address 10.0.0.300:22'],
  ['创建 SSH 会话失败', 'Could not create the SSH session.'],
  ['Failed to create SSH session', 'Could not create the SSH session.', '创建 SSH 会话失败'],
  ['创建 SSH 通道失败，目标: 10.0.0.1', 'Could not open an SSH channel to 10.0.0.1.'],
  ['Failed to create channel for 10.0.0.1', 'Could not open an SSH channel to 10.0.0.1.', '创建 SSH 通道失败，目标: 10.0.0.1'],
  ['请求伪终端失败', 'The device refused a terminal (PTY).'],
  ['Failed to request PTY', 'The device refused a terminal (PTY).', '请求伪终端失败'],
  ['启动 Shell 失败，目标: 10.0.0.1', 'Could not start a shell on 10.0.0.1.'],
  ['Failed to start shell', 'Could not start a shell.', '启动 Shell 失败'],
  ['Failed to execute command on 10.0.0.1', 'Could not run the command on 10.0.0.1.', '无法在 10.0.0.1 上执行命令'],
  ['Failed to read stdout from 10.0.0.1', 'Could not read the output of 10.0.0.1.', '读取 10.0.0.1 的输出失败'],
  [
    'Failed to read local file /home/ops/vrp.cc: Input/output error',
    'Could not read the local file /home/ops/vrp.cc: Input/output error',
    '读取本地文件 /home/ops/vrp.cc 失败: Input/output error',
  ],
  [
    'Local file /home/ops/vrp.cc ended after 4096 of its 10240 bytes: it changed during the upload',
    'The local file /home/ops/vrp.cc changed during the upload: it ended after 4096 of its 10240 bytes.',
    '本地文件 /home/ops/vrp.cc 在上传过程中发生了变化：只读到 4096 / 10240 字节',
  ],
  ['Failed to open local file: /home/ops/vrp.cc', 'Could not open the local file /home/ops/vrp.cc.', '无法打开本地文件 /home/ops/vrp.cc'],
  [
    'Failed to read local file metadata: /home/ops/vrp.cc',
    'Could not read the size and type of the local file /home/ops/vrp.cc.',
    '无法读取本地文件 /home/ops/vrp.cc 的大小与类型',
  ],
  ['Local path is not a file: /home/ops', 'The local path is not a file: /home/ops', '本地路径不是文件: /home/ops'],
  ['Remote path cannot be empty', 'The remote path is empty.', '远程路径不能为空'],
  ['Remote path contains invalid characters', 'The remote path contains a NUL, line feed or carriage return.', '远程路径含有 NUL、换行或回车字符'],
  ['Remote path must include a file name', 'The remote path must end with a file name.', '远程路径必须以文件名结尾'],
  ['Remote path must include a valid file name', 'The remote path must end with a valid file name.', '远程路径必须以有效的文件名结尾'],
  ['Failed to create SFTP session', 'Could not start SFTP on the device.', '无法在设备上启动 SFTP'],
  [
    'Failed to create remote SFTP file: /flash/vrp.cc',
    'The device could not create the file /flash/vrp.cc by SFTP.',
    '设备无法通过 SFTP 创建文件 /flash/vrp.cc',
  ],
  ['Failed to open remote SCP target: /flash/vrp.cc', 'The device did not accept /flash/vrp.cc as an SCP target.', '设备不接受 /flash/vrp.cc 作为 SCP 目标'],
  ['the device closed the connection', 'the device closed the connection', '设备关闭了连接'],
  ['the device took no data for 30 s', 'the device took no data for 30 s', '设备 30 秒内没有接收数据'],
  ['the device answered "scp: disk full"', 'the device answered "scp: disk full"', '设备回答“scp: disk full”'],
  ['the device answered "failure" (SFTP status 4)', 'the device answered "failure" (SFTP status 4)', '设备回答“failure”（SFTP 状态 4）'],
  ['the device holds 100 bytes', 'the device holds 100 bytes', '设备上的文件有 100 字节'],
  ["the device's scp ended without an exit status", "the device's scp ended without an exit status", '设备的 scp 结束时没有退出状态'],
  ["the device's scp ended with status 1", "the device's scp ended with status 1", '设备的 scp 以状态 1 结束'],
  // The cause inside is a text of its own kind, shown in the language too; the library's own words stay as they are.
  [
    'Failed to copy file to remote path: /flash/vrp.cc (the device took no data for 30 s; the device had acknowledged 1048576 of 10485760 bytes, and a partial file is left there)',
    'Copying to /flash/vrp.cc broke off (the device took no data for 30 s); the device had acknowledged 1048576 of 10485760 bytes, and a partial file is left there.',
    '复制到 /flash/vrp.cc 时中断（设备 30 秒内没有接收数据）：设备已确认 1048576 / 10485760 字节，远程留下了不完整的文件',
  ],
  [
    'Failed to copy file to remote path: /flash/vrp.cc (the device closed the connection; the device had acknowledged 0 of 10 bytes, and a partial file is left there)',
    'Copying to /flash/vrp.cc broke off (the device closed the connection); the device had acknowledged 0 of 10 bytes, and a partial file is left there.',
    '复制到 /flash/vrp.cc 时中断（设备关闭了连接）：设备已确认 0 / 10 字节，远程留下了不完整的文件',
  ],
  [
    'Failed to copy file to remote path: /flash/vrp.cc (the device answered "failure" (SFTP status 4); the device had acknowledged 32768 of 65536 bytes, and a partial file is left there)',
    'Copying to /flash/vrp.cc broke off (the device answered "failure" (SFTP status 4)); the device had acknowledged 32768 of 65536 bytes, and a partial file is left there.',
    '复制到 /flash/vrp.cc 时中断（设备回答“failure”（SFTP 状态 4））：设备已确认 32768 / 65536 字节，远程留下了不完整的文件',
  ],
  [
    'Failed to copy file to remote path: /flash/vrp.cc (the device holds 100 bytes; the device had acknowledged 100 of 200 bytes, and a partial file is left there)',
    'Copying to /flash/vrp.cc broke off (the device holds 100 bytes); the device had acknowledged 100 of 200 bytes, and a partial file is left there.',
    '复制到 /flash/vrp.cc 时中断（设备上的文件有 100 字节）：设备已确认 100 / 200 字节，远程留下了不完整的文件',
  ],
  [
    'Failed to copy file to remote path: /flash/vrp.cc (the device answered "scp: /flash/vrp.cc: No space left on device"; SCP confirms no byte before the end of the file; asked by SFTP, the device holds 5242880 of its 20971520 bytes in the partial file left there)',
    'Copying to /flash/vrp.cc failed (the device answered "scp: /flash/vrp.cc: No space left on device"); SCP confirms no byte before the end of the file. Asked by SFTP, the device holds 5242880 of its 20971520 bytes in the partial file left there.',
    '复制到 /flash/vrp.cc 失败（设备回答“scp: /flash/vrp.cc: No space left on device”）：SCP 在文件结束前不确认任何字节；经 SFTP 查询，设备上留下的不完整文件有 5242880 / 20971520 字节',
  ],
  [
    "Failed to copy file to remote path: /flash/vrp.cc (the device's scp ended with status 1; SCP confirms no byte before the end of the file, so none of its 10 bytes is known to have landed, and a partial file may be left there)",
    "Copying to /flash/vrp.cc failed (the device's scp ended with status 1); SCP confirms no byte before the end of the file, so none of its 10 bytes is known to have landed, and a partial file may be left there.",
    '复制到 /flash/vrp.cc 失败（设备的 scp 以状态 1 结束）：SCP 在文件结束前不确认任何字节，10 字节中没有一个可知已写入，远程可能留下了不完整的文件',
  ],
  [
    "Failed to copy file to remote path: /flash/vrp.cc (the device's scp ended without an exit status; SCP confirms no byte before the end of the file; asked by SFTP, the device holds 10 of its 10 bytes in the partial file left there)",
    "Copying to /flash/vrp.cc failed (the device's scp ended without an exit status); SCP confirms no byte before the end of the file. Asked by SFTP, the device holds 10 of its 10 bytes in the partial file left there.",
    '复制到 /flash/vrp.cc 失败（设备的 scp 结束时没有退出状态）：SCP 在文件结束前不确认任何字节；经 SFTP 查询，设备上留下的不完整文件有 10 / 10 字节',
  ],
  [
    'SCP failed: Failed to open remote SCP target: /flash/vrp.cc; SFTP failed: Failed to create SFTP session',
    'SCP failed: The device did not accept /flash/vrp.cc as an SCP target.; SFTP failed: Could not start SFTP on the device.',
    'SCP 失败: 设备不接受 /flash/vrp.cc 作为 SCP 目标；SFTP 失败: 无法在设备上启动 SFTP',
  ],
  ['Enable authentication failed', 'Authentication for the privileged mode (enable) failed.', '进入特权模式（enable）的认证失败'],
  [
    'Device closed the connection while entering the privileged mode (enable)',
    'The device closed the connection while entering the privileged mode (enable). Check the enable password.',
    '进入特权模式（enable）时设备关闭了连接（请检查 enable 密码）',
  ],
  [
    'The device did not ask for the enable password after "enable"; the password was not sent',
    'The device did not ask for the enable password after "enable", so the password was not sent. Check that the device has a privileged mode entered by "enable".',
    '设备在“enable”之后没有要求输入 enable 密码，因此未发送密码（请确认该设备用“enable”进入特权模式）',
  ],
  ['Device closed the connection before showing its prompt', 'The device closed the connection before showing its prompt.', '设备在出现提示符之前关闭了连接'],
  ['Failed to write command', 'Could not send the command to the device.', '向设备发送命令失败'],
  [
    'Failed to write input to channel for device-7',
    'The input could not be written to the terminal channel of device-7.',
    '无法把输入写入 device-7 的终端通道',
  ],
  [
    'Failed to read Telnet output: Connection reset by peer',
    'Reading the Telnet output failed: Connection reset by peer',
    '读取 Telnet 输出失败: Connection reset by peer',
  ],
  [
    'Failed to write Telnet input for device-7',
    'The input could not be written to the Telnet connection of device-7.',
    '无法把输入写入 device-7 的 Telnet 连接',
  ],
  ['SSH session not found for device: device-7', 'No SSH terminal is open for device device-7.', '设备 device-7 没有打开的 SSH 终端'],
  ['Telnet session not found for device: device-7', 'No Telnet terminal is open for device device-7.', '设备 device-7 没有打开的 Telnet 终端'],
  [
    "Host key verification failed for 10.0.0.1:22: the server now presents the ssh-ed25519 key SHA256:abc, which differs from the key recorded in /data/known_hosts. The connection was refused; if the device's key was changed on purpose, remove the line for [10.0.0.1]:22 from that file and connect again.",
    "Host key verification failed for 10.0.0.1:22: the server now presents the ssh-ed25519 key SHA256:abc, which differs from the key recorded in /data/known_hosts. The connection was refused; if the device's key was changed on purpose, remove the line for [10.0.0.1]:22 from that file and connect again.",
    '10.0.0.1:22 的主机密钥校验失败：服务器现在出示的 ssh-ed25519 密钥 SHA256:abc 与 /data/known_hosts 中记录的不同，已拒绝连接。如果设备的密钥是有意更换的，请从该文件中删除 [10.0.0.1]:22 的那一行后重新连接。',
  ],
  ['Host key of 10.0.0.1:22 could not be read', 'The host key of 10.0.0.1:22 could not be read.', '无法读取 10.0.0.1:22 的主机密钥'],
  [
    'Host key of 10.0.0.1:22 could not be checked',
    'The host key of 10.0.0.1:22 could not be checked against the recorded keys.',
    '无法将 10.0.0.1:22 的主机密钥与已记录的密钥核对',
  ],
  [
    'Host key of 10.0.0.1:22 could not be recorded: 磁盘空间已满，数据未能写入：请腾出磁盘空间后重试。',
    'The host key of 10.0.0.1:22 could not be recorded: The disk is full and the data was not written: free some disk space and try again.',
    '无法记录 10.0.0.1:22 的主机密钥: 磁盘空间已满，数据未能写入：请腾出磁盘空间后重试。',
  ],
  [
    'Telnet 登录失败：设备拒绝了用户名或密码（请检查设备的登录凭据）',
    'Telnet sign-in failed: the device refused the user name or password. Check its login credentials.',
  ],
  ['Telnet 登录失败：设备要求输入用户名，但未提供用户名', 'Telnet sign-in failed: the device asks for a user name, and none is set.'],
  ['Telnet 登录失败：设备要求输入密码，但未提供密码', 'Telnet sign-in failed: the device asks for a password, and none is set.'],
  [
    'Telnet 登录超时：未等到设备提示符（请检查登录提示与登录凭据）',
    'Telnet sign-in timed out: the device prompt never came. Check the login prompts and credentials.',
  ],
  ['Telnet 登录时设备关闭了连接：尚未发送用户名或密码', 'The device closed the connection during the Telnet sign-in, before a user name or password was sent.'],
  [
    'Telnet 登录时设备关闭了连接：已发送用户名，未等到密码提示',
    'The device closed the connection during the Telnet sign-in, after the user name was sent and before it asked for the password.',
  ],
  [
    'Telnet 登录时设备关闭了连接：已发送密码，未等到设备提示符（请检查登录凭据）',
    'The device closed the connection during the Telnet sign-in, after the password was sent and before its prompt appeared. Check the credentials.',
  ],
  ['No output received from device', 'The device returned no output.', '设备没有返回任何输出'],
  ['Commit failed', 'The commit failed.', '提交（commit）失败'],
  [
    'Commit command did not return a confirmed completion message before timeout',
    'The commit did not confirm its completion before the time limit.',
    '提交（commit）在时限内没有返回确认完成的信息',
  ],
  ['No command provided', 'No command was given.', '没有要执行的命令'],
  ['[输出已截断：超过 4 MB 上限]', '[Output cut: over the 4 MB limit]', '[输出已截断：超过 4 MB 上限]'],
  ['[输出已截断：超过 600 秒执行时限]', '[Output cut: over the 600 s time limit]', '[输出已截断：超过 600 秒执行时限]'],
  [
    '连接失败: Password authentication failed for 10.0.0.7',
    'Connection failed: Password authentication failed on 10.0.0.7. Check the user name and password.',
    '连接失败: 密码认证失败，目标: 10.0.0.7（请检查用户名和密码是否正确）',
  ],
  ['任务执行时出现内部错误（详情见日志）', 'The job stopped on an internal fault (the log has the details).'],
  [
    'Device closed the connection during "display current-configuration"',
    'The device closed the connection while running "display current-configuration".',
    '设备在执行“display current-configuration”时关闭了连接',
  ],
  ['Command exited with status 127', 'The command exited with status 127.', '命令以状态 127 退出'],
  ['设备缺少 SSH 登录密码或私钥，请检查设备的 SSH 配置。', 'The device has no SSH password or private key. Check its SSH settings.'],
  [
    '无法读取已迁移的设备凭据，请检查本机凭据库或重新配置设备连接。',
    'The migrated device credentials cannot be read. Check the local credential store or set up the device connection again.',
  ],
  ['配置输出不完整：未检测到 return 结束标记或设备提示符', 'Incomplete configuration output: neither the closing "return" nor the device prompt was seen.'],
  ['配置输出不完整：未检测到 end 结束标记或设备提示符', 'Incomplete configuration output: neither the closing "end" nor the device prompt was seen.'],
  ['配置输出不完整：未检测到设备提示符', 'Incomplete configuration output: the device prompt was not seen.'],
  ['Timeout: no response from 10.0.0.1:161 within 5 s', '10.0.0.1:161 did not answer the SNMP request within 5 s.', '10.0.0.1:161 在 5 秒内没有回应 SNMP 请求'],
  [
    'Timeout: no valid response from 10.0.0.1:161 within 5 s (last reply skipped: 设备的回应不属于本次请求: reply for another community)',
    "10.0.0.1:161 sent no valid SNMP answer within 5 s (the last answer was skipped: The device's answer belongs to no request of this session: reply for another community).",
    '10.0.0.1:161 在 5 秒内没有有效的 SNMP 回应（最后一个回应已跳过: 设备的回应不属于本次请求: reply for another community）',
  ],
  [
    'Timeout: no valid response from 10.0.0.1:161 within 5 s (last reply skipped: 无法解读设备的 SNMP 回应: truncated element)',
    "10.0.0.1:161 sent no valid SNMP answer within 5 s (the last answer was skipped: The device's SNMP answer cannot be read: truncated element).",
    '10.0.0.1:161 在 5 秒内没有有效的 SNMP 回应（最后一个回应已跳过: 无法解读设备的 SNMP 回应: truncated element）',
  ],
  ['无法解读设备的 SNMP 回应: an empty report', "The device's SNMP answer cannot be read: an empty report"],
  ['设备的回应不属于本次请求: reply to another request', "The device's answer belongs to no request of this session: reply to another request"],
  ['设备的回应未通过 SNMPv3 安全检查: reply failed authentication', "The device's answer failed the SNMPv3 security checks: reply failed authentication"],
  ['OID 无效: the first arc must be 0, 1 or 2, got 3', 'Invalid OID: the first arc must be 0, 1 or 2, got 3'],
  [
    'UDP to 10.0.0.1:161 failed: Network is unreachable',
    'UDP to 10.0.0.1:161 failed: Network is unreachable',
    '与 10.0.0.1:161 的 UDP 通信失败: Network is unreachable',
  ],
  [
    'Timeout: the reads from 10.0.0.1:161 reached their overall limit of 60 s',
    'The SNMP reads from 10.0.0.1:161 reached their overall limit of 60 s.',
    '对 10.0.0.1:161 的 SNMP 读取达到 60 秒的总时限',
  ],
  [
    'CPU 信息采集失败: Timeout: the reads from 10.0.0.1:161 reached their overall limit of 60 s',
    'The processor load could not be read: The SNMP reads from 10.0.0.1:161 reached their overall limit of 60 s.',
    'CPU 信息采集失败: 对 10.0.0.1:161 的 SNMP 读取达到 60 秒的总时限',
  ],
  [
    '10.0.0.1:161 refused the request (no SNMP agent on that port)',
    '10.0.0.1:161 refused the request: no SNMP agent listens on that port.',
    '10.0.0.1:161 拒绝了请求（该端口上没有 SNMP 代理）',
  ],
  [
    'cannot resolve "core-sw.example": Name or service not known',
    'The host name "core-sw.example" cannot be resolved: Name or service not known',
    '无法解析主机名“core-sw.example”: Name or service not known',
  ],
  [
    '创建 SNMPv2c 会话失败: cannot resolve "core-sw.example": Name or service not known',
    'The SNMPv2c session could not be created: The host name "core-sw.example" cannot be resolved: Name or service not known',
    '创建 SNMPv2c 会话失败: 无法解析主机名“core-sw.example”: Name or service not known',
  ],
  [
    '创建 SNMPv2c 会话失败: cannot resolve "core-sw.example" within 60 s',
    'The SNMPv2c session could not be created: The host name "core-sw.example" was not resolved within 60 s.',
    '创建 SNMPv2c 会话失败: 主机名“core-sw.example”在 60 秒内没有解析完成',
  ],
  [
    'cannot resolve "core-sw.example" within 10 s',
    'The host name "core-sw.example" was not resolved within 10 s.',
    '主机名“core-sw.example”在 10 秒内没有解析完成',
  ],
  [
    '16 host name lookups are still waiting for the resolver; try again later',
    '16 host name lookups are still waiting for the resolver; try again later.',
    '仍有 16 个主机名解析在等待解析服务，请稍后再试',
  ],
  [
    '初始化 SNMPv3 会话失败: Timeout: no response from 10.0.0.1:161 within 5 s',
    'The SNMPv3 session could not be set up: 10.0.0.1:161 did not answer the SNMP request within 5 s.',
    '初始化 SNMPv3 会话失败: 10.0.0.1:161 在 5 秒内没有回应 SNMP 请求',
  ],
  [
    '初始化 SNMPv3 会话失败: Timeout: no response from 10.0.0.1:161 within 5 s（引擎发现已成功，请检查加密密码和协议）',
    'The SNMPv3 session could not be set up: 10.0.0.1:161 did not answer the SNMP request within 5 s. Engine discovery succeeded: check the privacy password and protocol.',
    '初始化 SNMPv3 会话失败: 10.0.0.1:161 在 5 秒内没有回应 SNMP 请求（引擎发现已成功，请检查加密密码和协议）',
  ],
  [
    '初始化 SNMPv3 会话失败: SNMPv3 代理以报告 usmStatsWrongDigests 拒绝了请求（摘要错误，请检查认证密码和协议）',
    'The SNMPv3 session could not be set up: The SNMPv3 agent refused the request with the report usmStatsWrongDigests: wrong digest; check the authentication password and protocol.',
  ],
  [
    'SNMPv3 代理以报告 usmStatsUnknownEngineIDs 拒绝了请求（引擎 ID 未知）',
    'The SNMPv3 agent refused the request with the report usmStatsUnknownEngineIDs: unknown engine ID.',
  ],
  ['SNMPv3 代理没有告知它的引擎 ID', 'The SNMPv3 agent did not name its engine ID.'],
  ['SNMPv3 代理以报告 1.3.6.1.6.3.11.2.1.1.0 拒绝了请求', 'The SNMPv3 agent refused the request with the report 1.3.6.1.6.3.11.2.1.1.0.'],
  ['初始化 SNMPv3 会话失败: SNMPv3 代理没有告知它的引擎 ID', 'The SNMPv3 session could not be set up: The SNMPv3 agent did not name its engine ID.'],
  ['SNMPv2c 缺少团体名', 'SNMPv2c needs a community.'],
  ['不支持 SNMP 版本 V4，仅支持 SNMPv2c 和 SNMPv3', 'The SNMP version "V4" is not supported; only SNMPv2c and SNMPv3 are.'],
  ['SNMPv3 缺少用户名', 'SNMPv3 needs a user name.'],
  ['SNMPv3 authPriv 缺少加密密码', 'SNMPv3 authPriv needs a privacy password.'],
  ['SNMPv3 authNoPriv 缺少认证密码', 'SNMPv3 authNoPriv needs an authentication password.'],
  [
    'SNMPv3 认证协议 sha3 未知，可选 md5、sha1、sha224、sha256、sha384、sha512',
    'The SNMPv3 authentication protocol "sha3" is unknown; choose md5, sha1, sha224, sha256, sha384 or sha512.',
  ],
  ['SNMPv3 加密协议 3des 未知，可选 des、aes128、aes192、aes256', 'The SNMPv3 privacy protocol "3des" is unknown; choose des, aes128, aes192 or aes256.'],
  ['SNMPv3 authProtocol 为空：请填写，或不填此项以使用默认值', 'The SNMPv3 authProtocol is blank: fill it in, or leave it out to use the default.'],
  [
    'SNMPv3 安全级别 priv 未知，可选 noAuthNoPriv、authNoPriv、authPriv',
    'The SNMPv3 security level "priv" is unknown; choose noAuthNoPriv, authNoPriv or authPriv.',
  ],
  ['系统信息采集失败: boom', 'The system information could not be read: boom'],
  ['设备返回错误状态 genErr (5)', 'The device answered with the error status genErr (5).'],
  ['系统信息采集失败: 设备返回错误状态 tooBig (1)', 'The system information could not be read: The device answered with the error status tooBig (1).'],
  ['接口信息采集失败: boom', 'The interface table could not be read: boom'],
  ['CPU 信息采集失败: boom', 'The processor load could not be read: boom'],
  ['内存信息采集失败: boom', 'The memory use could not be read: boom'],
  [
    '接口地址表只读取了前 512 行，设备上还有更多行（每张表最多读取 16384 行）',
    'Only the first 512 rows of the interface address table were read; the device has more (at most 16384 rows are read per table).',
  ],
  [
    '接口表读取 2 行后中断：设备返回错误状态 genErr (5)，其余行未读取',
    'The interface table broke off after 2 rows: the device answered with the error status genErr (5); the other rows were not read.',
  ],
  [
    '存储表读取 0 行后中断：设备返回的 OID 没有递增，其余行未读取',
    'The storage table broke off after 0 rows: the device answered with an OID that did not increase; the other rows were not read.',
  ],
  [
    '接口计数有一列读取失败: Timeout: no response from 10.0.0.1:161 within 5 s',
    'A column of the interface counters could not be read: 10.0.0.1:161 did not answer the SNMP request within 5 s.',
    '接口计数有一列读取失败: 10.0.0.1:161 在 5 秒内没有回应 SNMP 请求',
  ],
  ['SNMP 采集达到 60 秒的总时限，未读取：系统信息、存储表', 'The SNMP collection reached its 60 s time limit; not read: system information, storage table.'],
  ['端口 22, 23 均无响应', 'No answer on port(s) 22, 23'],
  ['端口 22 可达，延迟 3ms', 'Port 22 reachable, 3 ms'],
  ['ICMP 可达，延迟 1ms', 'ICMP reachable, 1 ms'],
  ['用户名或密码错误', 'Invalid user name or password.'],
  ['用户名或恢复码错误。', 'Invalid user name or recovery code.'],
  ['当前用户缺少权限: ipam.sync', 'The current user lacks the permission ipam.sync.'],
  ['请先登录后再操作。', 'Sign in before continuing.'],
  ['无法验证该会话，未予采用。请重新登录。', 'This session could not be verified and was not used. Sign in again.'],
  ['管理员已初始化', 'The administrator is already set up.'],
  ['当前密码不正确。', 'The current password is wrong.'],
  ['旧密码不正确。', 'The old password is wrong.'],
  ['修改当前账号密码必须输入旧密码。', 'Changing the password of the signed-in account needs its old password.'],
  ['当前管理员账号不存在或已禁用。', 'The current administrator account does not exist or is disabled.'],
  ['运行 workbench-run-1 不存在', 'Run workbench-run-1 does not exist.'],
  ['不允许访问该路径: /home/ops/.ssh/id_rsa', 'Access to this path is not allowed: /home/ops/.ssh/id_rsa'],
  ['当前用户只能探测设备清单中的地址: 10.9.9.9', 'The current user may only probe addresses of the device inventory: 10.9.9.9'],
  [
    '当前用户只能探测设备清单中设备的管理端口: 10.9.9.9 端口 8080',
    "The current user may only probe the management ports of the inventory's devices: 10.9.9.9 port 8080",
  ],
  ['一次探测最多 64 个端口，10.9.9.9 给出了 65 个', 'A probe tries at most 64 ports; 65 were given for 10.9.9.9.'],
  ['智能监控服务已有 16 个在运行，无法再启动', '16 smart monitor services are already running; no further one can start.'],
  [
    '运行中的状态推送由其他用户启动，替换它需要权限: device.write',
    'The running status feed was started by another user; replacing it needs the permission device.write.',
  ],
  ['请在对话框中选择知识库文件夹: /home/ops/notes', 'Choose the knowledge vault folder in the dialog: /home/ops/notes'],
  [
    '知识库文件夹不能是应用数据目录，不能位于其中，也不能包含它: /home/ops',
    "The knowledge vault folder must not be the app's data folder, lie inside it or contain it: /home/ops",
  ],
  ['未选择要导出的内容', 'Choose at least one part of the configuration to export.'],
  ['未选择要恢复的内容', 'Choose at least one part of the configuration to restore.'],
  ['未知的备份内容: ../../etc/passwd', 'Unknown backup section: ../../etc/passwd'],
  ['审计记录过于频繁，请在 3 秒后重试。', 'Audit entries are being recorded too often. Try again in 3 s.'],
  ['审批 ap-1 不存在', 'Approval ap-1 does not exist.'],
  ['事实 host-os 不存在', 'Fact host-os does not exist.'],
  ['图线程 thread-1 不存在', 'Graph thread thread-1 does not exist.'],
  ['审批 ap-1 属于运行 run-a，不能改为运行 run-b 的审批', 'Approval ap-1 belongs to run run-a; it cannot become an approval of run run-b.'],
  ['审批 ap-1 已有决定（approved），不能重新创建', 'Approval ap-1 has already been decided (approved); it cannot be created again.'],
  ['用户不存在。', 'The user does not exist.'],
  ['用户不存在', 'The user does not exist.', '用户不存在。'],
  ['角色 role-ops 不存在', 'Role role-ops does not exist.'],
  ['前缀 p-1 不存在', 'Prefix p-1 does not exist.'],
  ['VLAN 组 g-1 不存在', 'VLAN group g-1 does not exist.'],
  ['VLAN v-1 不存在', 'VLAN v-1 does not exist.'],
  ['IP 地址 a-1 不存在', 'IP address a-1 does not exist.'],
  ['IP 范围 r-1 不存在', 'IP range r-1 does not exist.'],
  ['终端溯源任务 j-1 不存在', 'Terminal trace job j-1 does not exist.'],
  ['文档 doc-1 不存在', 'Document doc-1 does not exist.'],
  [
    '企业主控已停用或删除该用户，或收回了其权限，请重新登录。',
    'Enterprise control has disabled or deleted this user, or taken back its rights. Sign in again.',
  ],
  [
    '用户名不能为空，不能是 . 或 ..，也不能包含斜杠、反斜杠或控制字符。',
    'A user name must not be blank, "." or "..", and must not contain a slash, a backslash or a control character.',
  ],
  [
    '用户库（commercial.db）缺失或为空，但本机其他数据仍在：这不是新安装，因此不提供首次设置管理员，以免他人成为管理员。请关闭应用，从文件备份把 commercial.db 恢复到 /home/u/.local/share/kalvenor 后重新打开；没有备份时，把该目录中的其他数据移走，应用会以新安装启动。',
    'The user store (commercial.db) is missing or empty while the other data of this installation is still there: this is no new installation, so the first administrator set-up is not offered, lest someone else become administrator. Close the app, restore commercial.db from a file backup into /home/u/.local/share/kalvenor and open the app again; without a backup, move the other data out of that folder and the app starts as a new installation.',
  ],
  ['请输入恢复码。', 'Enter a recovery code.'],
  [
    '密码至少 8 位，并需包含大写、小写、数字、特殊字符中的至少 3 类。',
    'The password needs at least 8 characters and at least 3 of: upper case, lower case, digits, symbols.',
  ],
  ['密码需包含大写、小写、数字、特殊字符中的至少 3 类。', 'The password needs at least 3 of: upper case, lower case, digits, symbols.'],
  ['尝试次数过多，请在 16 秒后重试。', 'Too many attempts. Try again in 16 s.'],
  ['密码校验繁忙，请稍后重试。', 'Password checks are busy. Try again shortly.'],
  ['无法识别的密码哈希：只接受 Argon2 的 PHC 格式。', 'Unrecognised password hash: only Argon2 in the PHC format is accepted.'],
  [
    '密码哈希的计算参数超出允许范围（内存至多 65536 KiB，迭代至多 4 次，并行度至多 1）。',
    'The password hash asks for more than is allowed (at most 65536 KiB of memory, 4 passes, parallelism 1).',
  ],
  ['CIDR 掩码无效: "10.0.0.0/x"', 'Invalid CIDR mask: "10.0.0.0/x"'],
  ['IPv4 掩码长度无效: "10.0.0.0/40"', 'Invalid IPv4 prefix length: "10.0.0.0/40"'],
  ['IPv6 掩码长度无效: "fe80::/200"', 'Invalid IPv6 prefix length: "fe80::/200"'],
  ['CIDR 格式无效: 10.0.0.0', 'Invalid CIDR: 10.0.0.0'],
  ['CIDR 格式无效', 'Invalid CIDR'],
  ['地址格式无效', 'Invalid address'],
  ['invalid IP address syntax', 'Invalid IP address', 'IP 地址格式无效'],
  ['暂不支持 IPv6 范围计算', 'IPv6 ranges are not supported yet'],
  ['IP 范围起始地址不能大于结束地址', 'The start of an IP range cannot be above its end'],
  ['数据源密钥必须加密后保存', 'Source secrets must be saved encrypted'],
  ['已保存的数据源密钥为加密形式，请求需携带数据源配置', 'The saved source secrets are encrypted: the request must carry the source settings'],
  ['扫描完成：新增 3 条，更新 1 条，失败 0 条', 'Scan finished: 3 added, 1 updated, 0 failed'],
  ['扫描范围过大（65536 个地址），当前限制最多 4096 个地址', 'The scan range is too large (65536 addresses); at most 4096 addresses are allowed'],
  [
    '端口扫描完成：未发现开放 TCP 端口，结果已追加到 10.0.0.5 的描述信息中',
    'Port scan finished: no open TCP port; the result was added to the description of 10.0.0.5',
  ],
  [
    '端口扫描完成：发现 2 个开放 TCP 端口，结果已追加到 10.0.0.5 的描述信息中',
    'Port scan finished: 2 open TCP port(s); the result was added to the description of 10.0.0.5',
  ],
  ['未找到对应的 IP 记录', 'The IP record was not found'],
  ['请输入有效的 IPv4 地址', 'Enter a valid IPv4 address'],
  ['NetBox 已跳过：未启用或配置不完整', 'NetBox skipped: not enabled or not fully configured'],
  ['phpIPAM 已跳过：未启用或配置不完整', 'phpIPAM skipped: not enabled or not fully configured'],
  ['phpIPAM 未启用或配置不完整', 'phpIPAM is not enabled or not fully configured'],
  [
    'NetBox 同步失败: NetBox 返回错误状态: 403 Forbidden，URL: http://127.0.0.1:9/api/ipam/prefixes/?limit=1000，Content-Type: application/json，响应预览: {"detail":"Invalid token"}',
    'NetBox synchronisation failed: NetBox answered with an error status: 403 Forbidden, URL: http://127.0.0.1:9/api/ipam/prefixes/?limit=1000, Content-Type: application/json, answer: {"detail":"Invalid token"}',
  ],
  ['NetBox VLAN 组处理失败: 缺少 id', 'NetBox VLAN group failed: Missing id'],
  ['NetBox VLAN 处理失败: 缺少 VLAN ID', 'NetBox VLAN failed: Missing VLAN ID'],
  ['phpIPAM 前缀处理失败: 缺少 mask', 'phpIPAM prefix failed: Missing mask'],
  ['NetBox IP 处理失败: IPv4 掩码长度无效: "10.0.0.1/40"', 'NetBox IP address failed: Invalid IPv4 prefix length: "10.0.0.1/40"'],
  ['NetBox IP 拉取 12 条', 'NetBox: 12 IP address(es) fetched'],
  ['NetBox 同步完成', 'NetBox synchronisation finished'],
  [
    'phpIPAM 同步完成（范围同步依赖外部系统能力，v1.0.4 暂不自动导入范围）',
    'phpIPAM synchronisation finished (ranges are not imported: v1.0.4 does not offer them)',
  ],
  ['缺少 VLAN 编号', 'Missing VLAN number'],
  ['外部引用对应的 VLAN 不存在', 'The VLAN bound to the remote object no longer exists'],
  ['外部引用对应的 IP 地址不存在', 'The IP address bound to the remote object no longer exists'],
  ['外部引用对应的 VLAN 组不存在', 'The VLAN group bound to the remote object no longer exists'],
  [
    'NetBox 分页返回了重复的 next URL，已中止以避免死循环: http://nb/api/ipam/prefixes/?offset=50',
    'NetBox paging returned the same next URL again; stopped to avoid an endless loop: http://nb/api/ipam/prefixes/?offset=50',
  ],
  ['NetBox 分页页数异常，已中止以避免长时间卡住', 'NetBox returned too many pages; stopped to avoid a long hang'],
  ['NetBox IP 地址分页未取全：期望 120 条，实际拉取 100 条', 'NetBox IP address paging is incomplete: 120 expected, 100 fetched'],
  ['一次最多导入 50000 行', 'At most 50000 rows can be imported at once'],
  ['本地记录的自然键已占用，却查不到该记录', "The record's key is taken here, yet no record holding it can be found"],
  ['NetBox 有 2 个名为 Access 的 VLAN 组，无法确定 VLAN 属于哪一个', 'NetBox has 2 VLAN groups named Access; which one the VLAN belongs to cannot be told'],
  [
    'phpIPAM 有 3 个名为 Access 的 VLAN 组，无法确定新 VLAN 属于哪一个',
    'phpIPAM has 3 VLAN groups named Access; which one the new VLAN belongs to cannot be told',
  ],
  ['Failed to load saved prefix', 'The prefix was saved but could not be read back', '前缀已保存，但未能读回'],
  ['Failed to load saved IP address', 'The IP address was saved but could not be read back', 'IP 地址已保存，但未能读回'],
  ['Failed to load saved IP range', 'The IP range was saved but could not be read back', 'IP 范围已保存，但未能读回'],
  ['Failed to load saved VLAN group', 'The VLAN group was saved but could not be read back', 'VLAN 组已保存，但未能读回'],
  ['Failed to load saved VLAN', 'The VLAN was saved but could not be read back', 'VLAN 已保存，但未能读回'],
  ['Failed to load terminal trace job', 'The terminal trace job was created but could not be read back', '终端溯源任务已创建，但未能读回'],
  ['Failed to load updated terminal trace job', 'The terminal trace job was updated but could not be read back', '终端溯源任务已更新，但未能读回'],
  ['review_status only supports pending or approved', 'The review status can only be pending or approved', '审核状态只能是 pending 或 approved'],
  ['unsupported IPAM object_type: ip_ranges', 'Unsupported IPAM object type: ip_ranges', '不支持的 IPAM 对象类型: ip_ranges'],
  ['duplicate field `url`', 'The field `url` is given twice', '字段 `url` 重复'],
  ['id is required', 'An id is required', '缺少 id'],
  ['Failed to resolve app data directory', 'The application data directory could not be found', '无法确定应用数据目录'],
  ['Failed to create IPAM app data directory', 'The IPAM data directory could not be created', '无法创建 IPAM 数据目录'],
  ['merge asked to run again the same way', 'The merge asked to run again the same way; it stopped', '同步合并要求以同样的方式重跑，已中止'],
  [
    'NetBox prefixes 在分页期间有变动：首页报告 5 条，实际拉取 4 条；已按实际拉取的对象合并，本次不据此判定远端删除',
    'The NetBox collection prefixes changed while its pages were read: the first page reported 5, 4 were fetched. What was fetched is merged; no deletion at the server is concluded from this read',
  ],
  [
    "phpIPAM 请求失败: http://ip/api/app/sections/，Couldn't connect to server",
    "phpIPAM request failed: http://ip/api/app/sections/, Couldn't connect to server",
  ],
  [
    '读取 NetBox 响应失败: http://nb/api/ipam/vlans/，Transferred a partial file',
    'Reading the NetBox answer failed: http://nb/api/ipam/vlans/, Transferred a partial file',
  ],
  [
    'phpIPAM 返回错误状态: 401 Unauthorized，URL: http://ip/api/app/sections/，Content-Type: application/json，响应预览: 空响应。请确认 phpIPAM 应用安全选择的是 SSL with App code token，并填写该应用的 App代码；如果该应用使用的是 User token / SSL with User token，请在本软件中切换到对应模式并填写用户名密码。',
    'phpIPAM answered with an error status: 401 Unauthorized, URL: http://ip/api/app/sections/, Content-Type: application/json, answer: empty answer. Make sure the phpIPAM application security is "SSL with App code token" and enter that application\'s App code; if the application uses "User token" or "SSL with User token", switch to that mode here and enter the user name and password.',
  ],
  [
    'phpIPAM 用户令牌认证失败: 401 Unauthorized，URL: http://ip/api/app/user/，Content-Type: application/json，响应预览: {"code":401}。请确认 phpIPAM 应用安全选择的是 User token / SSL with User token，并在本软件中填写 phpIPAM 用户名和密码。',
    'The phpIPAM user token sign-in failed: 401 Unauthorized, URL: http://ip/api/app/user/, Content-Type: application/json, answer: {"code":401}. Make sure the phpIPAM application security is "User token" or "SSL with User token", and enter the phpIPAM user name and password here.',
  ],
  [
    'NetBox 返回了非 JSON 响应。URL: http://nb/api/ipam/prefixes/，Content-Type: text/html，响应预览: <html>login</html>',
    'NetBox answered with something other than JSON. URL: http://nb/api/ipam/prefixes/, Content-Type: text/html, answer: <html>login</html>',
  ],
  [
    'phpIPAM 返回了非 JSON 响应，请确认 URL 指向 API 入口且 App ID / Token 正确。URL: http://ip/api/app/sections/，Content-Type: text/html，响应预览: <html></html>',
    'phpIPAM answered with something other than JSON: check that the URL points at the API and that the App ID and token are right. URL: http://ip/api/app/sections/, Content-Type: text/html, answer: <html></html>',
  ],
  [
    "phpIPAM 用户令牌认证请求失败: http://ip/api/app/user/，Couldn't connect to server",
    "The phpIPAM user token sign-in request failed: http://ip/api/app/user/, Couldn't connect to server",
  ],
  [
    '读取 phpIPAM 用户令牌认证响应失败: http://ip/api/app/user/，Timeout was reached',
    'Reading the phpIPAM user token sign-in answer failed: http://ip/api/app/user/, Timeout was reached',
  ],
  [
    'phpIPAM 用户令牌认证失败: 500 Internal Server Error，URL: http://ip/api/app/user/，Content-Type: text/plain，响应预览: oops',
    'The phpIPAM user token sign-in failed: 500 Internal Server Error, URL: http://ip/api/app/user/, Content-Type: text/plain, answer: oops',
  ],
  [
    'phpIPAM 用户令牌认证返回了非 JSON 响应。URL: http://ip/api/app/user/，Content-Type: text/html，响应预览: <p>',
    'The phpIPAM user token sign-in answered with something other than JSON. URL: http://ip/api/app/user/, Content-Type: text/html, answer: <p>',
  ],
  [
    'phpIPAM 用户令牌认证成功，但响应里没有返回 token。URL: http://ip/api/app/user/，响应预览: {"success":true}',
    'The phpIPAM user token sign-in succeeded, but the answer holds no token. URL: http://ip/api/app/user/, answer: {"success":true}',
  ],
  ['phpIPAM API 返回失败', 'The phpIPAM API reported a failure'],
  ['空响应', 'empty answer'],
  [
    'phpIPAM 要求 HTTPS，已自动切换到 https://ip/api/app/ 重试，但连接被拒绝。通常表示目标主机的 HTTPS 端口没有服务在监听，或被防火墙/安全策略直接拒绝。请确认 phpIPAM 服务器已正确启用 HTTPS，或者把真实可用的 HTTPS 端口写进 URL。',
    'phpIPAM requires HTTPS; retried at https://ip/api/app/, but the connection was refused. Usually nothing listens on the HTTPS port of that host, or a firewall refuses it. Make sure HTTPS is enabled on the phpIPAM server, or put the HTTPS port that works into the URL.',
  ],
  [
    'phpIPAM 要求 HTTPS，已自动切换到 https://ip/api/app/ 重试，但 HTTPS 握手/连接超时。通常表示 phpIPAM 服务器启用了“API 必须使用 SSL”，但 443（或你填写的 HTTPS 端口）没有真正提供可用的 TLS 服务。请在 phpIPAM 服务器上修复 HTTPS，或确认正确的 HTTPS 端口后把端口写进 URL。',
    'phpIPAM requires HTTPS; retried at https://ip/api/app/, but the HTTPS handshake or connection timed out. Usually the phpIPAM server enforces "API must use SSL" while port 443 (or the HTTPS port you gave) offers no working TLS service. Fix HTTPS on the phpIPAM server, or put the right HTTPS port into the URL.',
  ],
  [
    'phpIPAM 要求 HTTPS，已自动切换到 https://ip/api/app/ 重试，但仍然失败: phpIPAM API 返回失败',
    'phpIPAM requires HTTPS; retried at https://ip/api/app/, but it still failed: The phpIPAM API reported a failure',
  ],
  ['本地 VLAN 组缺少 slug，无法在 NetBox 中新建', 'The local VLAN group has no slug, so it cannot be created in NetBox'],
  ['phpIPAM VLAN 组不存在: campus', 'phpIPAM VLAN group not found: campus'],
  ['phpIPAM 前缀新建需要 sectionId，本地模型未提供', 'Creating a phpIPAM prefix needs a sectionId, which the local record does not have'],
  ['本地 IP 记录缺少 prefix_cidr，无法在 phpIPAM 中创建', 'The local IP record has no prefix_cidr, so it cannot be created in phpIPAM'],
  ['phpIPAM 父 subnet 未唯一解析: 10.0.0.0/24', 'The phpIPAM parent subnet is not unique: 10.0.0.0/24'],
  ['phpIPAM 父 subnet 未找到，无法创建地址', 'The phpIPAM parent subnet was not found, so the address cannot be created'],
  [
    'phpIPAM subnet 15 的 VRF id 9 不在 VRF 列表中，无法确定其所在的表',
    'The VRF id 9 of phpIPAM subnet 15 is not in the VRF list, so its table cannot be told',
  ],
  ['phpIPAM 地址所在的 subnet 99 不在 subnet 列表中，无法确定其 VRF', "The phpIPAM address's subnet 99 is not in the subnet list, so its VRF cannot be told"],
  ['已保存 external_ref，但远端对象未找到，已回退到自然键匹配', 'The saved external_ref points at no remote object; matched by natural key instead'],
  ['远端对象缺少 ID，无法更新', 'The remote object has no ID, so it cannot be updated'],
  ['命中 2 个远端对象，无法唯一定位', '2 remote objects match; none can be picked'],
  ['未匹配到远端对象，且当前未启用“允许新建未绑定对象”', 'No remote object matches, and "Allow creating unbound objects" is off'],
  [
    '匹配到的远端对象 id 8 已绑定到另一条本地记录 p2，本条未反写',
    'The remote object id 8 this record matches is bound to another local record, p2; this one was not written back',
  ],
  [
    '本地记录属于 VRF vpn-a，在 NetBox 中新建会落入全局表，本条未执行',
    'The local record is in VRF vpn-a; created in NetBox it would land in the global table, so this item was not written',
  ],
  [
    '本地记录属于 VRF vpn-a，在 phpIPAM 中新建会落入全局表，本条未执行',
    'The local record is in VRF vpn-a; created in phpIPAM it would land in the global table, so this item was not written',
  ],
  ['本地没有唯一名为 Access 的 VLAN 组，无法采用远端的分组', "No single VLAN group here is named Access; the server's group cannot be taken"],
  ['当前用户只能 ping 地址规划或设备清单中的地址: 10.9.9.9', 'The current user may only ping addresses of the address plan or the device inventory: 10.9.9.9'],
  ['缺失记录 7f3a', 'Missing record 7f3a'],
  ['本地记录不存在或已被删除', 'The local record does not exist or was deleted'],
  ['执行时本地记录不存在', 'The local record no longer existed at execution'],
  ['仅允许 review_status = approved 的记录参与反写', 'Only records with review_status = approved are written back'],
  ['source_status = conflict 的记录不能参与反写，请先处理冲突', 'Records with source_status = conflict are not written back: resolve the conflict first'],
  ['NetBox OPTIONS 请求失败: http://nb/api/ipam/prefixes/', 'NetBox OPTIONS request failed: http://nb/api/ipam/prefixes/'],
  [
    'NetBox OPTIONS 返回错误状态: 403 Forbidden，URL: http://nb/api/ipam/prefixes/，响应预览: 空响应',
    'NetBox OPTIONS answered with an error status: 403 Forbidden, URL: http://nb/api/ipam/prefixes/, answer: empty answer',
  ],
  ['解析 NetBox OPTIONS 响应失败: http://nb/api/ipam/prefixes/', 'The NetBox OPTIONS answer could not be read: http://nb/api/ipam/prefixes/'],
  ['NetBox prefix 创建缺少必填字段: scope_type, tenant', 'Creating a NetBox prefix needs required fields: scope_type, tenant'],
  ['phpIPAM OPTIONS 请求失败: http://ip/api/app/subnets/', 'phpIPAM OPTIONS request failed: http://ip/api/app/subnets/'],
  ['phpIPAM 控制器不可用: subnets/', 'phpIPAM controller not available: subnets/'],
  ['预检查结果已变化，本条未执行，请重新预检查', 'The preview result has changed; this item was not written. Preview again.'],
  ['NetBox 写回成功，但回查未找到远端对象', 'Written to NetBox, but the object was not found when read back'],
  ['phpIPAM 写回成功，但回查命中了多个远端对象', 'Written to phpIPAM, but several objects matched when read back'],
  ['NetBox 写回成功，但响应和回查结果都缺少远端 ID', 'Written to NetBox, but neither the answer nor the read-back has a remote ID'],
  ['NetBox 写回成功，但保存 external_ref 失败: database is locked', 'Written to NetBox, but saving the external_ref failed: database is locked'],
  ['NetBox external_ref 已创建并回填', 'NetBox external_ref created and filled in'],
  ['phpIPAM external_ref 已刷新', 'phpIPAM external_ref refreshed'],
  ['NetBox 写入请求失败: http://nb/api/ipam/prefixes/', 'NetBox write request failed: http://nb/api/ipam/prefixes/'],
  [
    'phpIPAM 写入失败: 400 Bad Request，URL: http://ip/api/app/subnets/，响应预览: {"message":"bad"}',
    'phpIPAM write failed: 400 Bad Request, URL: http://ip/api/app/subnets/, answer: {"message":"bad"}',
  ],
  ['解析 NetBox 写入响应失败: http://nb/api/ipam/prefixes/', 'The NetBox write answer could not be read: http://nb/api/ipam/prefixes/'],
  ['缺少 NetBox VLAN 组远端 ID', 'Missing the NetBox VLAN group remote ID'],
  ['缺少 NetBox VLAN 远端 ID', 'Missing the NetBox VLAN remote ID'],
  ['缺少 phpIPAM 前缀远端 ID', 'Missing the phpIPAM prefix remote ID'],
  ['缺少 phpIPAM IP 地址远端 ID', 'Missing the phpIPAM IP address remote ID'],
  ['前缀格式无效: 10.0.0.0', 'Invalid prefix: 10.0.0.0'],
  ['VRF 全局 中已有前缀 2001:db8::1/64 占用同一网段', '2001:db8::1/64 already holds this block in VRF global'],
  ['VRF BLUE 中已有前缀 10.0.0.0/24 占用同一网段', '10.0.0.0/24 already holds this block in VRF BLUE'],
  ['NetBox 不支持当前本地状态值“reserved-x”，本次已忽略 status 字段', 'NetBox does not know the local status "reserved-x"; the status field was left out'],
  [
    'NetBox 已不再有 2 个已绑定的对象：对应本地记录已标记为远端已删除',
    'NetBox no longer has 2 bound object(s): their local records are marked deleted at the server',
  ],
  ['远端对象已在预检查后被删除，本条未执行', 'The remote object was deleted after the preview; this item was not written'],
  ['VRF 全局', 'VRF global'],
  [
    'NetBox IP 10.0.0.254/24（id 301，VRF 全局）与远端 id 300 对应同一本地记录：已绑定，未导入其字段；该记录不参与反写',
    'NetBox IP 10.0.0.254/24 (id 301, VRF global) stands for the same local record as remote id 300: bound, its fields not taken in; the record is not written back',
  ],
  ['NetBox VLAN 组 access（id 2，范围 dcim.site B）', 'NetBox VLAN group access (id 2, scope dcim.site B)'],
  ['NetBox IP 10.20.1.1/24（id 1000，VRF 全局）', 'NetBox IP 10.20.1.1/24 (id 1000, VRF global)'],
  ['NetBox VLAN 10 users（id 101，VLAN 组 access）', 'NetBox VLAN 10 users (id 101, VLAN group access)'],
  ['NetBox 前缀 10.70.0.0/24（id 601，VRF BLUE）', 'NetBox prefix 10.70.0.0/24 (id 601, VRF BLUE)'],
  ['phpIPAM VLAN 组 default（id 1）', 'phpIPAM VLAN group default (id 1)'],
  ['phpIPAM VLAN 10 core（id 31，L2 域 1）', 'phpIPAM VLAN 10 core (id 31, L2 domain 1)'],
  ['phpIPAM 前缀 10.30.1.0/24（id 9，section 2）', 'phpIPAM prefix 10.30.1.0/24 (id 9, section 2)'],
  ['phpIPAM IP 10.30.1.5/32（id 22，section 1，subnet 8）', 'phpIPAM IP 10.30.1.5/32 (id 22, section 1, subnet 8)'],
  ['section 2', 'section 2'],
  ['subnet 8', 'subnet 8'],
  ['section 1，subnet 8', 'section 1, subnet 8'],
  ['范围 dcim.site A', 'scope dcim.site A'],
  ['范围 Campus', 'scope Campus'],
  ['无范围', 'no scope'],
  ['VLAN 组 access', 'VLAN group access'],
  ['VLAN 组 access（范围 dcim.site B）', 'VLAN group access (scope dcim.site B)'],
  ['无 VLAN 组', 'no VLAN group'],
  ['L2 域 4', 'L2 domain 4'],
  ['无 L2 域', 'no L2 domain'],
  [
    '远端对象已被删除；仅在选择“重新创建远端已删除的对象”时重建',
    'The remote object was deleted at the server; it is created again only when "Recreate objects deleted at the server" is ticked',
  ],
  [
    '本地记录对应 2 个远端对象，无法确定写入哪一个，本条未执行',
    'The local record stands for 2 remote objects; none can be picked, so this item was not written',
  ],
  ['对应的远端对象之一: id 7', 'One of them: id 7'],
  ['对应的远端对象之一: id 7（VLAN 组 Access）', 'One of them: id 7 (VLAN group Access)'],
  ['对应的远端对象之一: id 7（无 L2 域）', 'One of them: id 7 (no L2 domain)'],
  ['另有 295 个对应的远端对象未列出', '295 more of them not listed'],
  ['VLAN 组没有名称：不会在 phpIPAM 中新建', 'A VLAN group without a name is not created at phpIPAM'],
  [
    '本地状态“used”不是 phpIPAM 标签 ID；phpIPAM 会把不带标签写入的地址改为 Used，本条未执行',
    'The local status "used" is no phpIPAM tag ID; phpIPAM would mark an address written without a tag as Used, so this item was not written',
  ],
  [
    'phpIPAM 地址状态仅在本地 status 为数字标签 ID 时回写；当前值“active”已忽略',
    'phpIPAM address states are written only when the local status is a numeric tag ID; "active" was left out',
  ],
  ['成功同步 12 台设备', '12 device(s) synchronised'],
  [
    '成功同步 2 台设备；线缆未读取: NetBox cable API error: 403 Forbidden - {"detail":"You do not have permission to perform this action."}',
    '2 device(s) synchronised; the cables were not read: NetBox cable API error: 403 Forbidden - {"detail":"You do not have permission to perform this action."}',
    '成功同步 2 台设备；线缆未读取: NetBox 线缆 API 错误: 403 Forbidden - {"detail":"You do not have permission to perform this action."}',
  ],
  ['成功同步 12 台设备，跳过 2 台', '12 device(s) synchronised, 2 skipped'],
  ['设备 pdu1: 字段 rack 无法读取', 'Device pdu1: field rack cannot be read'],
  ['设备 pdu2: 记录无法读取', 'Device pdu2: record cannot be read'],
  ['NetBox 设备 id 7: 没有名称，未导入', 'NetBox device id 7: it has no name, not imported'],
  ['设备 core1（NetBox id 7）: 没有主 IP，未导入', 'Device core1 (NetBox id 7): it has no primary IP, not imported'],
  ['NetBox pagination exceeded 100 pages', 'NetBox paging exceeded 100 pages; stopped', 'NetBox 分页超过 100 页，已中止'],
  ['NetBox sync timed out', 'The NetBox sync timed out', 'NetBox 同步超时'],
  ['NetBox cable pagination exceeded 100 pages', 'NetBox cable paging exceeded 100 pages; stopped', 'NetBox 线缆分页超过 100 页，已中止'],
  ['Failed to send request to NetBox', 'Failed to send the request to NetBox', '向 NetBox 发送请求失败'],
  ['Failed to send cable request to NetBox', 'Failed to send the cable request to NetBox', '向 NetBox 发送线缆请求失败'],
  ['Failed to read NetBox API response', 'Failed to read the NetBox API answer', '读取 NetBox API 响应失败'],
  ['Failed to read NetBox cable response', 'Failed to read the NetBox cable answer', '读取 NetBox 线缆响应失败'],
  [
    'NetBox API error: 401 Unauthorized - {"detail":"Invalid token."}',
    'NetBox API error: 401 Unauthorized - {"detail":"Invalid token."}',
    'NetBox API 错误: 401 Unauthorized - {"detail":"Invalid token."}',
  ],
  [
    'NetBox cable API error: 500 Internal Server Error - oops',
    'NetBox cable API error: 500 Internal Server Error - oops',
    'NetBox 线缆 API 错误: 500 Internal Server Error - oops',
  ],
  ['Failed to parse NetBox API response. Response: <html>', 'Failed to parse the NetBox API answer. Answer: <html>', '无法解析 NetBox API 响应。响应: <html>'],
  ['Failed to parse NetBox cable response', 'Failed to parse the NetBox cable answer', '无法解析 NetBox 线缆响应'],
  ['必须提供设备 ID 或名称', 'A device ID or name is required'],
  ['设备查找失败: 404 Not Found', 'Device search failed: 404 Not Found'],
  ['Failed to search device by name', 'The device search by name failed', '按名称查找设备的请求失败'],
  ['Failed to parse search response', 'Failed to parse the search answer', '无法解析查找响应'],
  ['查询响应格式错误', 'The search answer is malformed'],
  ['未找到设备', 'Device not found'],
  ['NetBox 中有多台设备使用此名称，请按设备 ID 获取配置', 'More than one NetBox device has this name; ask for the configuration by device ID'],
  ['获取设备详情失败: 500 Internal Server Error', 'Reading the device details failed: 500 Internal Server Error'],
  ['Failed to get device details', 'The request for the device details failed', '获取设备详情的请求失败'],
  ['Failed to parse device details', 'Failed to parse the device details', '无法解析设备详情'],
  ['成功获取渲染配置', 'Rendered configuration read'],
  ['成功从 local_context_data 获取配置', 'Configuration read from local_context_data'],
  ['成功从 config_context 获取配置', 'Configuration read from config_context'],
  ['该设备在 NetBox 中没有配置数据', 'NetBox holds no configuration data for this device'],
  ['设备名称不能为空', 'The device name cannot be blank'],
  ['管理地址“ 999.1.1.1”不是有效的 IPv4/IPv6 地址或主机名', 'The management address " 999.1.1.1" is not a valid IPv4/IPv6 address or host name'],
  ['缺少 subnet', 'Missing subnet'],
  [
    'phpIPAM 用户令牌认证失败: 401 Unauthorized，URL: http://ip/api/app/user/，Content-Type: application/json，响应预览: 空响应。请检查 phpIPAM 用户名/密码是否正确，以及该账号是否有权限访问 API。',
    'The phpIPAM user token sign-in failed: 401 Unauthorized, URL: http://ip/api/app/user/, Content-Type: application/json, answer: empty answer. Check the phpIPAM user name and password, and that the account may use the API.',
  ],
  [
    'NetBox 返回错误状态: 404 Not Found，URL: http://nb/api/ipam/vlans/，Content-Type: text/html，响应预览: 空响应',
    'NetBox answered with an error status: 404 Not Found, URL: http://nb/api/ipam/vlans/, Content-Type: text/html, answer: empty answer',
  ],
  ['无法连接企业主控: 超时', 'Cannot connect to enterprise control: 超时'],
  ['企业主控的密钥已改变，已拒绝连接。', 'The enterprise control key has changed; the connection was refused.'],
  [
    '企业主控可以连接，请在线登录；离线登录只在主控不可达时可用。',
    'Enterprise control can be reached: sign in online. The offline sign-in is only for when it cannot be reached.',
  ],
  [
    '主控不可达，且本机没有该子账号的离线登录缓存。请先在主控可达时登录一次。',
    'Enterprise control is unreachable and this child account has no offline login cache on this device. Sign in once while enterprise control is reachable.',
  ],
  ['用户名或密码错误。', 'Invalid username or password.'],
  [
    '子客户端已绑定企业主控，重新绑定需要管理员登录。',
    'This client is already bound to an enterprise master; binding it again needs an administrator to sign in.',
  ],
  ['子客户端绑定企业主控需要管理员登录。', 'This client already has users; binding it to an enterprise master needs an administrator to sign in.'],
  ['子客户端认证失败。', 'Enterprise control did not recognise this client.'],
  ['该子客户端尚未被主控批准。', 'Enterprise control has not approved this client yet.'],
  ['企业主控处理请求时出错（详情已写入主控日志）。', 'The enterprise master failed to handle the request (the details are in its log).'],
  [
    '企业主控处理请求时出错：磁盘空间已满，数据未能写入：请腾出磁盘空间后重试。（详情已写入主控日志）。',
    'The enterprise master failed to handle the request: The disk is full and the data was not written: free some disk space and try again. (the details are in its log).',
  ],
  [
    '企业主控签发的会话按本机时钟已经过期：本机时钟比主控快约 13 小时。请校准本机（或主控）的系统时钟后重新登录。',
    "The session enterprise control signed has already expired by this computer's clock: this clock is about 13 hours ahead of the master's. Set the system clock of this computer (or of the master) right and sign in again.",
  ],
  ['磁盘空间已满，数据未能写入：请腾出磁盘空间后重试。', 'The disk is full and the data was not written: free some disk space and try again.'],
  [
    '数据文件读写失败（磁盘 I/O 错误），数据未能写入：请检查磁盘后重试。',
    'A data file could not be read or written (disk I/O error) and the data was not written: check the disk and try again.',
  ],
  [
    'invalid args `request` for command `ipam_scan_prefix`: missing field `prefix`',
    "The request's argument request is missing or not valid (command ipam_scan_prefix): missing field `prefix`",
    '请求的参数 request 缺失或无效（命令 ipam_scan_prefix）：missing field `prefix`',
  ],
  ['无法从响应中提取内容', "The model service's answer holds no reply text."],
  ['自定义 API 需要提供 base_url', 'A custom API needs a base URL.'],
  ['自定义 API 的 base_url 不能为空', 'The base URL of a custom API cannot be empty.'],
  ['不支持的 AI 提供商: gemini', 'The AI provider gemini is not supported.'],
  ['no update public key is configured in this build', 'No update public key is configured in this build.', '此版本没有配置更新公钥'],
  [
    'the update public key of this build cannot be used: Connection reset by peer',
    'The update public key of this build cannot be used: Connection reset by peer',
    '此版本的更新公钥无法使用：Connection reset by peer',
  ],
  [
    'update check failed: the update endpoint is not an https address',
    'Update check failed: the update address is not an https address.',
    '检查更新失败：更新地址不是 https 地址',
  ],
  ['update check failed: Connection reset by peer', 'Update check failed: Connection reset by peer', '检查更新失败：Connection reset by peer'],
  [
    'update check failed: the update server answered 404 Not Found',
    'Update check failed: the update server has no update manifest (404 Not Found).',
    '检查更新失败：更新服务器上没有更新清单（404 Not Found）',
  ],
  [
    'update check failed: the update server answered 401 Unauthorized',
    'Update check failed: the update server answered 401 Unauthorized.',
    '检查更新失败：更新服务器返回 401 Unauthorized',
  ],
  ['invalid update manifest: larger than 1048576 bytes', 'Invalid update manifest: larger than 1048576 bytes.', '更新清单无效：超过 1048576 字节'],
  [
    'invalid update manifest JSON: Connection reset by peer',
    'The update manifest is not valid JSON: Connection reset by peer',
    '更新清单不是有效的 JSON：Connection reset by peer',
  ],
  ['invalid update manifest: Connection reset by peer', 'Invalid update manifest: Connection reset by peer', '更新清单无效：Connection reset by peer'],
  // The reasons a manifest or its signature is refused, each its own kind quoted in the manifest's failure.
  ['not a JSON object', 'it is not a JSON object', '不是 JSON 对象'],
  ['notes must be a string', 'notes must be a string', 'notes 必须是字符串'],
  ['version latest is not a semantic version', 'version latest is not a semantic version', '版本 latest 不是语义化版本号'],
  ['platforms must be an object', 'platforms must be an object', 'platforms 必须是对象'],
  ['no package for linux-x86_64', 'it offers no package for linux-x86_64', '没有 linux-x86_64 的安装包'],
  [
    'the linux-x86_64 package url must be an https address',
    'the linux-x86_64 package address must be an https address',
    'linux-x86_64 安装包的地址必须是 https 地址',
  ],
  ['the linux-x86_64 package has no signature', 'the linux-x86_64 package has no signature', 'linux-x86_64 安装包没有签名'],
  ['the update public key is too long', 'the update public key is too long', '更新公钥过长'],
  ['the update public key is not Base64', 'the update public key is not Base64', '更新公钥不是 Base64 编码'],
  ['the update public key is not a minisign public key file', 'the update public key is not a minisign public key file', '更新公钥不是 minisign 公钥文件'],
  [
    'the update public key is not an Ed25519 minisign public key',
    'the update public key is not an Ed25519 minisign public key',
    '更新公钥不是 Ed25519 minisign 公钥',
  ],
  ['the package signature is too long', 'the package signature is too long', '安装包签名过长'],
  ['the package signature is not Base64', 'the package signature is not Base64', '安装包签名不是 Base64 编码'],
  ['the package signature is not a minisign signature file', 'the package signature is not a minisign signature file', '安装包签名不是 minisign 签名文件'],
  [
    'the package signature is not an Ed25519 minisign signature',
    'the package signature is not an Ed25519 minisign signature',
    '安装包签名不是 Ed25519 minisign 签名',
  ],
  ['the package signature has no valid global signature', 'the package signature has no valid global signature', '安装包签名没有有效的全局签名'],
  [
    'download failed: this update is no longer offered; check again',
    'Download failed: this update is no longer offered; check again.',
    '下载失败：此更新已不再提供，请重新检查更新',
  ],
  ['download failed: this update is already being downloaded', 'Download failed: this update is already being downloaded.', '下载失败：此更新正在下载中'],
  [
    'download failed: cannot create a private file beside /opt/kalvenor: Connection reset by peer',
    'Download failed: cannot create a private file beside /opt/kalvenor: Connection reset by peer',
    '下载失败：无法在 /opt/kalvenor 旁创建私有文件：Connection reset by peer',
  ],
  [
    'download failed: the package is larger than 1048576 bytes',
    'Download failed: the package is larger than 1048576 bytes.',
    '下载失败：安装包超过 1048576 字节',
  ],
  [
    'download failed: cannot write the package: Connection reset by peer',
    'Download failed: cannot write the package: Connection reset by peer',
    '下载失败：无法写入安装包：Connection reset by peer',
  ],
  [
    'download failed: the server sent less than 1024 bytes a second for 30 s, so the download was stopped; the program was not changed',
    'Download failed: the server sent less than 1024 bytes a second for 30 s, so the download was stopped; the program was not changed.',
    '下载失败：服务器连续 30 秒每秒发送不足 1024 字节，下载已停止；程序未作改动',
  ],
  ['download failed: Connection reset by peer', 'Download failed: Connection reset by peer', '下载失败：Connection reset by peer'],
  [
    'download failed: the update server answered 401 Unauthorized',
    'Download failed: the update server answered 401 Unauthorized.',
    '下载失败：更新服务器返回 401 Unauthorized',
  ],
  [
    'install failed: this update is no longer offered; check again',
    'Install failed: this update is no longer offered; check again.',
    '安装失败：此更新已不再提供，请重新检查更新',
  ],
  ['install failed: the package is still being downloaded', 'Install failed: the package is still being downloaded.', '安装失败：安装包仍在下载中'],
  ['install failed: no downloaded and verified package', 'Install failed: no downloaded and verified package.', '安装失败：没有已下载并通过校验的安装包'],
  [
    'install failed: cannot make the package executable: Connection reset by peer',
    'Install failed: cannot make the package executable: Connection reset by peer',
    '安装失败：无法把安装包设为可执行：Connection reset by peer',
  ],
  [
    'install failed: cannot replace /opt/kalvenor: Connection reset by peer',
    'Install failed: cannot replace /opt/kalvenor: Connection reset by peer',
    '安装失败：无法替换 /opt/kalvenor：Connection reset by peer',
  ],
  ['Invalid parameter name: unsupported tool mode: sudo', 'Invalid argument: the tool mode sudo is not supported.', '参数无效：不支持的工具模式 sudo'],
  [
    'Invalid parameter name: approval a-7 belongs to run run-1, not to run run-2',
    'Invalid argument: approval a-7 belongs to run run-1, not to run run-2.',
    '参数无效：审批 a-7 属于运行 run-1，不属于运行 run-2',
  ],
  [
    'Invalid parameter name: approval a-7 is no longer pending (status 401 Unauthorized)',
    'Invalid argument: approval a-7 is no longer pending (status 401 Unauthorized).',
    '参数无效：审批 a-7 已不在待审批状态（状态 401 Unauthorized）',
  ],
  [
    'Invalid parameter name: unsupported memory kind: weekly',
    'Invalid argument: the memory kind weekly is not supported.',
    '参数无效：不支持的记忆类型 weekly',
  ],
  ['Invalid parameter name: incident run id', 'Invalid argument: an incident needs the id of its run.', '参数无效：缺少故障记录的运行 ID'],
  ['Invalid parameter name: environment statement', 'Invalid argument: an environment fact needs its statement.', '参数无效：缺少环境描述'],
  ['Failed to create app data dir', 'The application data folder could not be created.', '无法创建应用数据目录'],
  ['目录层级超过 1048576 层：/opt/kalvenor', 'The folder is nested more than 1048576 levels deep: /opt/kalvenor'],
  ['不支持迁移符号链接或特殊文件：/opt/kalvenor', 'Symbolic links and special files are not migrated: /opt/kalvenor'],
  ['不支持校验符号链接或特殊文件：/opt/kalvenor', 'Symbolic links and special files cannot be verified: /opt/kalvenor'],
  ['无法确定新应用数据目录的父目录：/opt/kalvenor', 'The parent folder of the new application data folder cannot be determined: /opt/kalvenor'],
  ['应用数据路径不是目录：/opt/kalvenor', 'The application data path is not a folder: /opt/kalvenor'],
  ['无法读取应用数据目录 /opt/kalvenor：Connection reset by peer', 'The application data folder /opt/kalvenor cannot be read: Connection reset by peer'],
  ['旧应用数据路径不是目录：/opt/kalvenor', 'The old application data path is not a folder: /opt/kalvenor'],
  [
    '旧应用数据目录属于其他用户，或其他用户可以写入，不从中迁移：/home/u/.old',
    'The old application data folder belongs to another user, or other users may write into it, so nothing is taken from it: /home/u/.old',
  ],
  [
    '应用数据目录是空的，但它是符号链接、属于其他用户或其他用户可以写入，旧数据不迁入其中：/home/u/.new。请删除它后重新启动，或手动把旧数据复制进去。',
    'The application data folder is empty but is a symbolic link, belongs to another user, or other users may write into it, so the old data is not moved into it: /home/u/.new. Delete it and start again, or copy the old data into it yourself.',
  ],
  ['复制后的文件完整性校验失败', 'The copied files do not match the originals.'],
  [
    '应用数据迁移失败，已阻止数据库初始化。旧目录：/home/u/.old；新目录：/home/u/.new；原因：Connection reset by peer。请确认目录权限和磁盘空间后重试，旧目录不会被删除。',
    "Moving the application data failed, so no database was set up. Old folder: /home/u/.old; new folder: /home/u/.new; cause: Connection reset by peer. Check the folders' permissions and the free disk space and try again; the old folder is not deleted.",
  ],
  ['Query returned no rows', "The run's snapshot does not exist, or was changed elsewhere meanwhile.", '运行快照不存在，或已被另一处更改'],
  [
    'signature verification failed: the package was signed with key id ABCD, not with the configured public key 1234',
    'Signature verification failed: the package was signed with key id ABCD, not with the configured public key 1234.',
    '签名校验失败：安装包由密钥 ABCD 签名，而不是本版本配置的公钥 1234',
  ],
  [
    'signature verification failed: the trusted comment does not match its signature',
    'Signature verification failed: the trusted comment does not match its signature.',
    '签名校验失败：可信注释与其签名不符',
  ],
  [
    'signature verification failed: the package does not match its signature',
    'Signature verification failed: the package does not match its signature.',
    '签名校验失败：安装包与其签名不符',
  ],
  ['signature verification could not hash the package', 'Signature verification could not hash the package.', '签名校验无法计算安装包的摘要'],
  [
    'signature verification failed: the package offered as 9.9.9 is signed without a single version field (version:<x.y.z>) in its trusted comment, so its version is unknown',
    'Signature verification failed: the package offered as 9.9.9 is signed without a single version field (version:<x.y.z>) in its trusted comment, so its version is unknown.',
    '签名校验失败：以 9.9.9 提供的安装包，其可信注释中没有唯一的版本字段（version:<x.y.z>），无法确定其版本',
  ],
  [
    'signature verification failed: the package is signed as version 1.2.5, but the update server offers it as 9.9.9',
    'Signature verification failed: the package is signed as version 1.2.5, but the update server offers it as 9.9.9.',
    '签名校验失败：安装包签名的版本是 1.2.5，但更新服务器以 9.9.9 提供它',
  ],
  ['发送 Embedding API 请求失败: Connection reset by peer', 'The request to Embedding API could not be sent: Connection reset by peer'],
  ['Embedding API 拒绝了密钥 (401 Unauthorized): {"error":"bad key"}', 'Embedding API refused the key (401 Unauthorized): {"error":"bad key"}'],
  ['Embedding API 请求失败 (401 Unauthorized): {"error":"bad key"}', 'Embedding API answered with an error (401 Unauthorized): {"error":"bad key"}'],
  ['解析 Embedding API 响应失败: Connection reset by peer', 'The answer of Embedding API could not be read: Connection reset by peer'],
  ['查询向量含有超出 32 位浮点范围的数值', 'The query vector holds numbers beyond the range of 32-bit floating point.'],
  [
    '查询向量维度(768)与知识库向量维度(1024)不一致，请使用相同的 Embedding 模型重新向量化或切换检索模型。',
    "The query vector has 768 dimensions and the knowledge base's vectors 1024: vectorise again with the same embedding model, or switch the retrieval model.",
  ],
  ['文档不存在', 'The document does not exist.'],
  ['所选路径不是有效的知识库文件夹', 'The chosen path is not a valid knowledge base folder.'],
  ['导出目录必须位于知识库文件夹内', 'The export folder must be inside the knowledge base folder.'],
  ['任务不存在', 'The task does not exist.'],
  ['请先选择知识库文件夹', 'Choose a knowledge base folder first.'],
  ['当前知识库文件夹路径无效，请重新选择', "The knowledge base folder's path is no longer valid: choose it again."],
  ['扫描知识库文件夹失败: Connection reset by peer', 'Scanning the knowledge base folder failed: Connection reset by peer'],
  // A document's vectorisation task that failed, quoting why.
  ['文档内容为空或分块失败', 'The document is empty or could not be cut into chunks.'],
  ['生成向量失败（重试3次后）: Connection reset by peer', 'The vectors could not be made (after 3 tries): Connection reset by peer'],
  ['初始化知识库数据库失败: database is locked', 'The knowledge base database could not be opened: database is locked'],
  ['保存文档失败: database is locked', 'The document could not be saved: database is locked'],
  ['保存向量失败: database is locked', 'The vectors could not be saved: database is locked'],
  // A vault file that failed, quoting why.
  [
    'notes/a.md: 无法读取元数据 - 读取文件 notes/a.md 失败：没有权限',
    'notes/a.md: the file could not be read: Reading the file notes/a.md failed: permission denied.',
  ],
  ['b.pdf: 解析失败 - PDF 解析失败: broken xref', 'b.pdf: the file could not be parsed: PDF could not be parsed: broken xref'],
  ['c.md: 生成向量失败 - 无法提取 embedding', "c.md: its vectors could not be made: An item of the embedding service's answer has no valid embedding."],
  [
    'd.md: 保存文档失败 - database error: database or disk is full',
    'd.md: the document could not be saved: Database error: database or disk is full',
    'd.md: 保存文档失败 - 数据库错误：database or disk is full',
  ],
  ['e.md: 写入索引失败 - database is locked', 'e.md: the index could not be written: database is locked'],
  ['同步已取消', 'The synchronisation was cancelled.'],
  ['导出目录不存在：/opt/kalvenor。请先确认创建后再导出。', 'The export folder does not exist: /opt/kalvenor. Confirm that it is to be created, then export.'],
  ['创建输出目录失败: Connection reset by peer', 'The output folder could not be created: Connection reset by peer'],
  ['写入知识库文件失败: Connection reset by peer', 'The knowledge base file could not be written: Connection reset by peer'],
  ['Embedding 返回的向量数量（3）与输入文本数量（4）不一致', 'The embedding service returned 3 vectors for 4 texts.'],
  ['无法从响应中提取 data 数组', "The embedding service's answer holds no data array."],
  ['无法提取 index', "An item of the embedding service's answer has no valid index."],
  ['无法提取 embedding', "An item of the embedding service's answer has no valid embedding."],
  ['Reranker 响应格式不兼容', "The reranker's answer is in a form this application does not read."],
  ['Reranker 结果缺少 index', 'A result of the reranker has no index.'],
  ['Reranker 结果缺少 score', 'A result of the reranker has no score.'],
  ['知识库正在整理存储空间，写入已等待 30 秒，请稍后重试', 'The knowledge base is compacting its storage; the write waited 30 s. Try again shortly.'],
  ['SQLite 的全文检索模块不可用', "SQLite's full-text search module is not available."],
  ['stream did not contain valid UTF-8', "The file's content is not valid UTF-8 text.", '文件内容不是有效的 UTF-8 文本'],
  ['文档解析失败，未返回具体错误', 'The document could not be parsed, and the parser gave no reason.'],
  ['发件人地址格式错误: missing @ in "ops"', 'The sender address is malformed: missing @ in "ops"', '发件人地址格式错误: “ops”中缺少 @'],
  ['收件人地址格式错误: unbalanced angle brackets', 'A recipient address is malformed: unbalanced angle brackets', '收件人地址格式错误: 尖括号不成对'],
  ['至少需要一个收件人地址', 'At least one recipient address is needed.'],
  [
    '发送邮件失败: 未加密的连接不会发送密码，请启用 TLS，或清空用户名和密码后以匿名方式发送',
    'Sending the mail failed: a password is never sent over an unencrypted connection. Turn on TLS, or clear the user name and password to send anonymously.',
  ],
  [
    '发送邮件失败: invalid server name "mail example"',
    'Sending the mail failed: the server name "mail example" is not valid.',
    '发送邮件失败：服务器名 "mail example" 无效',
  ],
  [
    '发送邮件失败: 服务器拒绝了用户名或密码（Connection reset by peer）',
    'Sending the mail failed: the server refused the user name or password (Connection reset by peer).',
  ],
  ['发送邮件失败: 连接或发送超时（Connection reset by peer）', 'Sending the mail failed: the connection or the sending timed out (Connection reset by peer).'],
  [
    '发送邮件失败: 服务器在 30 秒内没有发出 SMTP 问候，它可能在此端口只接受隐式 TLS（SMTPS）（Connection reset by peer）',
    'Sending the mail failed: the server sent no SMTP greeting within 30 s; on this port it may speak only implicit TLS (SMTPS) (Connection reset by peer).',
  ],
  ['发送邮件失败: 无法连接到邮件服务器（Connection reset by peer）', 'Sending the mail failed: the mail server cannot be reached (Connection reset by peer).'],
  ['发送邮件失败: Connection reset by peer', 'Sending the mail failed: Connection reset by peer'],
  [
    '发送邮件失败: 以隐式 TLS 连接失败（发送邮件失败: Connection reset by peer），改用 STARTTLS 也失败（发送邮件失败: 连接或发送超时（Operation timed out））',
    'Sending the mail failed: over implicit TLS (Sending the mail failed: Connection reset by peer), and then with STARTTLS (Sending the mail failed: the connection or the sending timed out (Operation timed out).).',
  ],
  ['初始化 SMTP 失败: Connection reset by peer', 'The mail client could not be set up: Connection reset by peer'], // The platform's and the shell's failures.
  ['内部错误: digest failed', 'Internal error: digest failed'],
  [
    'failed to open database: unable to open database file',
    'Could not open the database: unable to open database file',
    '无法打开数据库：unable to open database file',
  ],
  ['database error: database is locked', 'Database error: database is locked', '数据库错误：database is locked'],
  ['invalid JSON at byte 4', 'Invalid JSON at byte 4.', 'JSON 格式无效（第 4 字节）'],
  ['invalid JSON', 'Invalid JSON.', 'JSON 格式无效'],
  ['JSON nested deeper than 128 levels', 'The JSON is nested deeper than 128 levels.', 'JSON 嵌套超过 128 层'],
  ['读取文件 /srv/a.json 失败：文件或目录不存在', 'Reading the file /srv/a.json failed: no such file or folder.'],
  ['创建目录 /srv/new 失败：没有权限', 'Creating the folder /srv/new failed: permission denied.'],
  ['重命名 /srv/a.json 失败: Is a directory', 'Renaming /srv/a.json failed: Is a directory'],
  ['文件路径无效', 'The file path is invalid.'],
  ['outputPath contains a NUL byte', 'outputPath contains a NUL character.', 'outputPath 含有 NUL 字符'],
  ['outputPath must be an absolute path: x.zip', 'outputPath must be an absolute path: x.zip', 'outputPath 必须是绝对路径: x.zip'],
  ['文件不存在: /srv/a.pdf', 'The file does not exist: /srv/a.pdf'],
  ['不允许删除应用数据目录', 'The application data folder cannot be deleted.'],
  ['不允许移动应用数据目录', 'The application data folder cannot be moved.'],
  ['存储文件名无效: ../a.json', 'Invalid store file name: ../a.json'],
  ['不允许访问存储文件: notes.json', 'Access to the store file is not allowed: notes.json'],
  [
    '存储文件 devices.json 不是有效的 JSON 对象: invalid JSON at byte 18',
    'The store file devices.json is not a valid JSON object: Invalid JSON at byte 18.',
    '存储文件 devices.json 不是有效的 JSON 对象: JSON 格式无效（第 18 字节）',
  ],
  ['存储文件 devices.json 不是有效的 JSON 对象', 'The store file devices.json is not a valid JSON object.'],
  [
    '保存存储文件 topology.json 失败: 写入文件 /srv/topology.json 失败: Read-only file system',
    'Saving the store file topology.json failed: Writing the file /srv/topology.json failed: Read-only file system',
  ],
  ['存储文件 devices.json 没有键 devices', 'The store file devices.json has no key devices.'],
  ['存储文件 devices.json 的键 devices 与修改不符', 'The key devices of the store file devices.json does not match the change.'],
  [
    '设备列表 devices.json 只能经设备管理修改（检查权限并记入审计），不能直接写入',
    'The device list devices.json is changed only through device management (permissions checked, changes audited), never written directly.',
  ],
  ['应用尚未完成初始化', 'The application has not finished starting.'],
  ['未知的服务操作: store.patch', 'Unknown service operation: store.patch'],
  ['不允许用系统打开: file:///etc/passwd', 'Opening this with the system is not allowed: file:///etc/passwd'],
  ['无法用系统打开 https://example.com: no handler', 'Could not open https://example.com with the system: no handler'],
  ['无法重启应用: Permission denied', 'Could not restart the application: Permission denied'],
  ['测试桥不支持重启进程', 'The test bridge cannot restart the process.'],
  ['主窗口不存在', 'The main window does not exist.'],
  ['窗口不存在: settings', 'The window does not exist: settings'],
  ['窗口没有待处理的关闭请求', 'The window has no close request waiting.'],
  ['不允许的来源', 'This origin is not allowed.'],
  ['无效的调用', 'Invalid call.'],
  ['the embedded interface has no /index.html', 'The embedded interface has no /index.html.', '内嵌界面缺少 /index.html'],
  ['内嵌界面文件 /assets/app.js 已损坏', 'The embedded interface file /assets/app.js is damaged.'],
  ['无法创建托盘图标', 'Could not create the tray icon.'],
  ['Command no_such_command not found', 'Command no_such_command not found.', '命令 no_such_command 不存在'],
  [
    'Too many execute_single_ssh calls are waiting for the same deviceId; try again later',
    'Too many execute_single_ssh calls are waiting for the same deviceId; try again later.',
    '等待同一 deviceId 的 execute_single_ssh 调用过多，请稍后重试',
  ],
  [
    'cannot listen on 127.0.0.1:8080: Address already in use',
    'Cannot listen on 127.0.0.1:8080: Address already in use',
    '无法在 127.0.0.1:8080 上监听：Address already in use',
  ],
  ['Failed to write command', 'Could not send the command to the device.', '向设备发送命令失败'],
  [
    'Failed to read from channel: Socket error: disconnected',
    "Could not read the device's output: Socket error: disconnected",
    '读取设备输出失败：Socket error: disconnected',
  ],
  ['WebSocket 服务器启动失败: Address already in use', 'The WebSocket server could not start: Address already in use'],
  [
    'signature verification failed: the package kalvenor.AppImage is signed without a single file field (file:<name>) in its trusted comment, so the file it was signed for is unknown',
    'Signature verification failed: the package kalvenor.AppImage is signed without a single file field (file:<name>) in its trusted comment, so the file it was signed for is unknown.',
    '签名校验失败：安装包 kalvenor.AppImage 的可信注释中没有唯一的文件字段（file:<name>），无法确定它是为哪个文件签名的',
  ],
  [
    'signature verification failed: the package is signed as file other.AppImage, but the update server offers kalvenor.AppImage',
    'Signature verification failed: the package is signed as file other.AppImage, but the update server offers kalvenor.AppImage.',
    '签名校验失败：安装包签名的文件是 other.AppImage，但更新服务器提供的是 kalvenor.AppImage',
  ],
  ['缺少 AI 配置', 'The AI configuration is missing.'],
  ['缺少 aiConfig', 'The request has no aiConfig.'],
  // An earlier release quoted the reader's words; the current one quotes a refused member by its kind.
  ['解析 aiConfig 失败: missing field `apiKey`', 'The aiConfig cannot be read: The field `apiKey` is missing.', '解析 aiConfig 失败: 缺少字段 `apiKey`'],
  [
    '解析 aiConfig 失败: 命令 mcp_call 的参数 request 缺少 params.aiConfig.apiKey',
    'The aiConfig cannot be read: The argument request of command mcp_call lacks params.aiConfig.apiKey.',
  ],
  ['缺少 queryEmbedding', 'The request has no queryEmbedding.'],
  [
    'LLM 调用失败: Chat API 请求失败 (500 Internal Server Error): oops',
    'The model call failed: Chat API answered with an error (500 Internal Server Error): oops',
  ],
  ['Unsupported HTTP method: TRACE', 'Unsupported HTTP method: TRACE', '不支持的 HTTP 方法：TRACE'],
  ['Failed to send HTTP request: Connection refused', 'Failed to send HTTP request: Connection refused', '发送 HTTP 请求失败：Connection refused'],
  ['Failed to read response body: Timeout was reached', 'Failed to read response body: Timeout was reached', '读取 HTTP 响应失败：Timeout was reached'],
  ['文档 a.docx 解析失败（读取 docx 文件时出错）', 'The document a.docx could not be parsed (reading the docx file failed).'],
  ['DOCX 解析失败: 条目 word/document.xml 解压后超过 256 MiB', 'DOCX could not be parsed: the entry word/document.xml inflates past 256 MiB.'],
  [
    'XLSX 解析失败: 无法读取压缩包: Not a zip archive',
    'XLSX could not be parsed: The archive cannot be read: Not a zip archive',
    'XLSX 解析失败: 无法读取压缩包: Not a zip archive',
  ],
  ['无法读取压缩包: Not a zip archive', 'The archive cannot be read: Not a zip archive'],
  ['文件过大（268435457 字节），超过 256 MiB 上限', 'The file is too large (268435457 bytes): the limit is 256 MiB.'],
  ['TXT 读取失败: Input/output error', 'TXT could not be read: Input/output error'],
  ['CSV 读取失败: stream did not contain valid UTF-8', 'CSV could not be read: the file is not UTF-8 text.', 'CSV 读取失败: 文件内容不是有效的 UTF-8 文本'],
  ['读取文件失败: Input/output error', 'The file could not be read: Input/output error'],
  ['不支持的文件格式: .png', 'The file format .png is not supported.'],
  ['word/document.xml is not UTF-8 text', 'word/document.xml is not UTF-8 text', 'word/document.xml 不是 UTF-8 文本'],
  ['只能为启用的管理员账号生成恢复码。', 'Recovery codes can be made only for an enabled administrator account.'],
  ['内置 admin 角色权限不可修改。', 'The permissions of the built-in admin role cannot be changed.'],
  ['内置 admin 角色不可删除。', 'The built-in admin role cannot be deleted.'],
  ['只读 viewer 角色不存在，无法转移该角色的用户。', "The read-only viewer role is missing, so this role's users cannot be moved to it."],
  ['不能禁用当前登录管理员账号', 'The administrator account you are signed in with cannot be disabled.'],
  ['新用户必须设置密码', 'A new user needs a password.'],
  ['必须至少保留一个具备用户管理权限的启用账号。', 'At least one enabled account that may manage users must remain.'],
  ['角色保存后未找到', 'The role was saved but could not be read back.'],
  ['用户保存后未找到', 'The user was saved but could not be read back.'],
  ['密码哈希计算失败: disk gone', 'Hashing the password failed: disk gone'],
  ['密钥无法解密', 'The stored secret cannot be decrypted.'],
  ['请求中的已保存密钥没有对应的已保存配置，未发送', 'The saved secret in the request has no matching saved setting; nothing was sent.'],
  ['webhook 正文模板至多 64 KiB，至多含 256 处已保存的密钥', 'A webhook body template may be at most 64 KiB and hold at most 256 saved secrets.'],
  [
    '通过同一 webhook 渠道通知的任务正文模板合计至多 1 MiB，其中含已保存密钥的至多 16 个',
    "The tasks' own body templates notifying over one webhook channel may be at most 1 MiB together, and at most 16 of them may hold saved secrets.",
  ],
  ['含已保存密钥的 webhook 请求正文至多 1 MiB，未发送', 'A webhook body that takes saved secrets may be at most 1 MiB; nothing was sent.'],
  ['备份密码至少需要 8 个字符', 'The backup password needs at least 8 characters.'],
  ['备份加密失败', 'Encrypting the backup failed.'],
  ['备份 salt 无效', 'The backup salt is invalid.'],
  ['备份密文无效', 'The backup ciphertext is invalid.'],
  ['备份密码错误或文件已损坏', 'Wrong backup password, or the file is damaged.'],
  ['备份缺少 data 字段', 'The backup has no data member.'],
  ['备份文件超过 256 MiB 上限', 'The backup file is larger than the 256 MiB limit.'],
  ['备份内容超过 512 MiB 上限', 'The backup content is larger than the 512 MiB limit.'],
  [
    '备份内容解压后远大于备份文件本身，不是本程序生成的备份',
    'The backup content unpacks far larger than the file itself: it is not a backup made by this program.',
  ],
  ['所选内容在备份中都不存在，未恢复任何内容', 'None of the chosen contents is in the backup; nothing was restored.'],
  ['备份中的 devices 格式不正确（应为 JSON 对象），未恢复任何内容', "The backup's devices is malformed (it should be a JSON object); nothing was restored."],
  ['备份中的 devices 格式不正确（roles 应为列表），未恢复任何内容', "The backup's devices is malformed (roles should be a list); nothing was restored."],
  [
    '备份中的 devices 格式不正确（devices 应为设备列表），未恢复任何内容',
    "The backup's devices is malformed (devices should be a device list); nothing was restored.",
  ],
  ['备份内容格式错误: disk gone', 'The backup content is malformed: disk gone'],
  [
    '备份的 devices 中有密钥无法用备份或本机的混淆口令解密，恢复已取消，未做任何更改',
    "A secret in the backup's devices opens with neither the backup's nor this computer's obfuscation passphrase; the restore was cancelled and nothing was changed.",
  ],
  ['备份打包失败: disk gone', 'Packing the backup failed: disk gone'],
  ['invalid header value for `token`', 'The value for the token header holds characters a request header cannot carry.', '请求头 token 的值含有不允许的字符'],
  ['数据源配置文件 ipam_sources.json 格式错误', 'The data source settings file ipam_sources.json is malformed.'],
  [
    '数据源配置文件 ipam_sources.json 格式错误：字段 netbox.enabled 缺失或取值无效',
    'The data source settings file ipam_sources.json is malformed: the field netbox.enabled is missing or holds an unusable value.',
  ],
  ['ICMP 探测失败: disk gone', 'The ICMP probe failed: disk gone'],
  ['不支持记录此审计操作: device.x', 'This audit action cannot be recorded: device.x'],
  ['审计操作 device.x 的对象必须是 devices', 'The target of the audit action device.x must be devices.'],
  ['审计详情须为不超过 4096 字节的简单对象', 'The audit detail must be a plain object of at most 4096 bytes.'],
  ['审计日志只能导出为文件名以 .csv 结尾的文件', 'The audit log can be exported only to a file whose name ends in .csv.'],
  ['重命名 /data/.restore/devices.json 失败：不是普通文件', 'Renaming /data/.restore/devices.json failed: not a regular file.'],
  ['当前节点不是企业主控。', 'This installation is not an enterprise master.'],
  ['同步快照必须是 JSON 对象。', 'The sync snapshot must be a JSON object.'],
  ['主控服务启动失败: disk gone', 'The master service could not start: disk gone'],
  ['主控监听地址无效: disk gone', 'The master listening address is invalid: disk gone'],
  ['企业主控密钥文件无法读取。', 'The enterprise master key file cannot be read.'],
  ['企业主控密钥生成失败。', 'The enterprise master key could not be generated.'],
  ['企业主控证书生成失败。', 'The enterprise master certificate could not be generated.'],
  ['企业主控的应答无法读取。', "The enterprise master's answer cannot be read."],
  ['主控地址无效: mail example', 'Invalid master address: mail example'],
  ['子客户端尚未绑定企业主控。', 'This client is not yet bound to an enterprise master.'],
  ['子客户端绑定文件无法读取。', "This client's binding file cannot be read."],
  ['企业主控会话已失效，请重新登录。', 'The enterprise master session is no longer valid. Sign in again.'],
  ['企业主控返回的会话无法验证。', 'The session the enterprise master returned cannot be verified.'],
  ['主控请求失败: 502', 'Enterprise control request failed: 502'],
  ['同步数据拉取失败: 502', 'Failed to pull sync data: 502'],
  ['主控地址和配对码不能为空。', 'The master address and the pairing code must not be empty.'],
  ['节点名称不能为空。', 'The node name must not be empty.'],
  ['用户名和密码不能为空。', 'The user name and password must not be empty.'],
  [
    '写入的设备列表与企业主控同步的数据不符，未予写入。',
    'The device list to write does not match the data synchronised from the enterprise master; it was not written.',
  ],
  ['请求超过 1 MiB。', 'The request is larger than 1 MiB.'],
  ['空请求', 'Empty request.'],
  ['请求方法缺失', 'The request method is missing.'],
  ['请求路径缺失', 'The request path is missing.'],
  ['expected a JSON object', 'The request body must be a JSON object.', '请求体应为 JSON 对象'],
  ['missing field `nodeName`', 'The field `nodeName` is missing.', '缺少字段 `nodeName`'],
  [
    'invalid type for field `nodeName`: expected a string',
    'The field `nodeName` has an invalid type: it should be a string.',
    '字段 `nodeName` 类型无效：应为文本',
  ],
  [
    'invalid type for field `targetNames`: expected an array of strings',
    'The field `targetNames` has an invalid type: it should be a list of strings.',
    '字段 `targetNames` 类型无效：应为文本列表',
  ],
  [
    'invalid value for field `targetCount`: expected a non-negative integer',
    'The field `targetCount` has an invalid value: it should be a non-negative integer.',
    '字段 `targetCount` 的值无效：应为非负整数',
  ],
  ['字段 `detail` 超过 65536 字节', 'The field `detail` is longer than 65536 bytes.'],
  ['字段 `targetNames` 超过 1024 个名称', 'The field `targetNames` holds more than 1024 names.'],
  [
    '节点 branch 待审批的申请已达 64 条，请等待主控处理后再提交。',
    'Node branch already has 64 requests waiting for approval; wait until the master has handled them.',
  ],
  ['无法解析 embedding 值', 'An embedding value cannot be read.'],
  ['无法解析 Ollama embeddings', 'The Ollama embeddings cannot be read.'],
  ['embedding 含有无法写成 JSON 的数值', 'The embedding holds a number that cannot be written as JSON.'],
  ['Conversion error from type Integer at index: 5, -1', 'A stored chunk has an invalid index: -1', '知识库片段序号无效: -1'],
  ['knowledge_generation is empty', 'The knowledge base has lost its generation record.', '知识库的版本记录缺失'],
  ['Failed to get app data dir: disk gone', 'The application data folder cannot be found: disk gone', '无法确定应用数据目录: disk gone'],
  [
    'VACUUM stopped after 30 s, the file is as it was',
    'Compacting the storage stopped after 30 s; the file is as it was.',
    '整理存储空间在 30 秒后停止，文件保持原样',
  ],
  ['构造邮件失败: no recipient', 'The mail could not be built: no recipient.', '构造邮件失败：没有收件人'],
  ['the part before @ is empty', 'the part before @ is empty', '@ 前的部分为空'],
  ['the part before @ is longer than 64 characters', 'the part before @ is longer than 64 characters', '@ 前的部分超过 64 个字符'],
  ['misplaced dot in "a..b"', 'misplaced dot in "a..b"', '“a..b”中的点号位置不对'],
  ['invalid character in "a..b"', 'invalid character in "a..b"', '“a..b”含有无效字符'],
  ['the domain after @ is empty', 'the domain after @ is empty', '@ 后的域名为空'],
  ['the domain is longer than 253 characters', 'the domain is longer than 253 characters', '域名超过 253 个字符'],
  ['invalid address literal "exa mple"', 'invalid address literal "exa mple"', '地址字面量“exa mple”无效'],
  ['invalid domain "exa mple"', 'invalid domain "exa mple"', '域名“exa mple”无效'],
  ['missing address', 'missing address', '缺少地址'],
  ['missing @ in "mail example"', 'missing @ in "mail example"', '“mail example”中缺少 @'],
  ['line breaks are not allowed in a mailbox', 'line breaks are not allowed in a mailbox', '邮箱地址中不能有换行'],
  ['control characters are not allowed in a mailbox', 'control characters are not allowed in a mailbox', '邮箱地址中不能有控制字符'],
  ['empty mailbox', 'empty mailbox', '邮箱地址为空'],
  ['unbalanced angle brackets', 'unbalanced angle brackets', '尖括号不成对'],
  ['invalid display name', 'invalid display name', '显示名称无效'],
  ['blank inside address "a b@example.com"', 'blank inside address "a b@example.com"', '地址“a b@example.com”中含有空白'],
  // A library's own codes, a file system's refusals, a backup's records and a sync's progress lines.
  [
    'smtp://mail.example:25 拒绝了连接（curl 错误 7）；服务器答复“550 mailbox unavailable”',
    'smtp://mail.example:25 refused the connection (curl error 7); the server answered "550 mailbox unavailable"',
  ],
  ['无法解析 https://nb.example:443 的主机名（curl 错误 6）', 'the host name of https://nb.example:443 could not be resolved (curl error 6)'],
  ['无法经代理服务器连接 https://nb.example:443（curl 错误 97）', 'https://nb.example:443 could not be reached through the proxy (curl error 97)'],
  ['https://nb.example:443 拒绝了连接（curl 错误 7）', 'https://nb.example:443 refused the connection (curl error 7)'],
  ['无法连接到 https://nb.example:443（curl 错误 7）', 'no connection could be made to https://nb.example:443 (curl error 7)'],
  ['连接或传输 https://nb.example:443 超时（curl 错误 28）', 'the connection to or the transfer from https://nb.example:443 timed out (curl error 28)'],
  ['https://nb.example:443 的传输速度过低，已中止（curl 错误 28）', 'the transfer from https://nb.example:443 was too slow and was stopped (curl error 28)'],
  ['与 https://nb.example:443 的 TLS 握手失败（curl 错误 35）', 'the TLS handshake with https://nb.example:443 failed (curl error 35)'],
  ['https://nb.example:443 的服务器证书未通过验证（curl 错误 60）', 'the certificate of https://nb.example:443 did not pass verification (curl error 60)'],
  ['https://nb.example:443 拒绝了登录（curl 错误 67）', 'https://nb.example:443 refused the login (curl error 67)'],
  ['向 https://nb.example:443 发送数据失败（curl 错误 55）', 'sending data to https://nb.example:443 failed (curl error 55)'],
  ['从 https://nb.example:443 接收数据失败（curl 错误 56）', 'receiving data from https://nb.example:443 failed (curl error 56)'],
  ['https://nb.example:443 没有返回任何数据（curl 错误 52）', 'https://nb.example:443 answered nothing (curl error 52)'],
  ['https://nb.example:443 重定向次数过多（curl 错误 47）', 'https://nb.example:443 redirected too many times (curl error 47)'],
  // What an earlier release stored before a transfer's failure named its target: read and shown by its earlier wording.
  [
    '连接被拒绝（curl 错误 7）；服务器答复“550 mailbox unavailable”',
    'the connection was refused (curl error 7); the server answered "550 mailbox unavailable"',
  ],
  ['无法解析主机名（curl 错误 7）', 'the host name could not be resolved (curl error 7)'],
  ['无法连接代理服务器（curl 错误 7）', 'the proxy could not be reached (curl error 7)'],
  ['连接被拒绝（curl 错误 7）', 'the connection was refused (curl error 7)'],
  ['无法建立连接（curl 错误 7）', 'no connection could be made (curl error 7)'],
  ['连接或传输超时（curl 错误 7）', 'the connection or the transfer timed out (curl error 7)'],
  ['传输速度过低，已中止（curl 错误 7）', 'the transfer was too slow and was stopped (curl error 7)'],
  ['TLS 握手失败（curl 错误 7）', 'the TLS handshake failed (curl error 7)'],
  ['服务器证书未通过验证（curl 错误 7）', "the server's certificate did not pass verification (curl error 7)"],
  ['服务器拒绝了登录（curl 错误 7）', 'the server refused the login (curl error 7)'],
  ['发送数据失败（curl 错误 7）', 'sending data failed (curl error 7)'],
  ['接收数据失败（curl 错误 7）', 'receiving data failed (curl error 7)'],
  ['服务器没有返回任何数据（curl 错误 7）', 'the server answered nothing (curl error 7)'],
  ['重定向次数过多（curl 错误 7）', 'too many redirects (curl error 7)'],
  ['请求失败（curl 错误 7）', 'the request failed (curl error 7)'],
  // Before a document's or a settings file's failure named the file, it quoted the library's words.
  ['数据源配置格式错误: missing field `url`', 'The data source settings are malformed: missing field `url`'],
  ['文档解析失败: zip archive damaged', 'The document could not be parsed: zip archive damaged'],
  ['URL 无效或协议不受支持（curl 错误 7）', 'the URL is invalid or its protocol is not supported (curl error 7)'],
  ['内存不足（curl 错误 7）', 'out of memory (curl error 7)'],
  ['请求 https://nb.example:443 失败（curl 错误 99）', 'the request to https://nb.example:443 failed (curl error 99)'],
  ['不是 zip 压缩包', 'it is not a zip archive'],
  ['压缩包已损坏或不完整', 'the archive is damaged or incomplete'],
  ['压缩包中的文件校验失败（CRC 不符）', 'a file in the archive failed its check (CRC mismatch)'],
  ['压缩包中的文件已加密', 'the file in the archive is encrypted'],
  ['压缩包使用了不支持的压缩方式', 'the archive uses a compression method that is not supported'],
  ['压缩包中没有所需的文件', 'the archive lacks the file needed'],
  ['压缩包处理失败（libzip 错误 14）', 'the archive could not be handled (libzip error 14)'],
  ['Zstandard 解压失败（错误 20）', 'Zstandard decompression failed (error 20)'],
  ['连接被拒绝', 'the connection was refused'],
  ['连接超时', 'the connection timed out'],
  ['网络不可达', 'the network is unreachable'],
  ['主机不可达', 'the host is unreachable'],
  ['连接被对方重置', 'the other side reset the connection'],
  ['连接被中止', 'the connection was aborted'],
  ['连接已被对方关闭', 'the other side has closed the connection'],
  ['地址或端口已被占用', 'the address or port is already in use'],
  ['本机没有可用的地址或端口', 'no local address or port is available'],
  ['系统拒绝了该操作（权限不足）', 'the system refused the operation (not permitted)'],
  ['对方关闭了连接', 'the other side closed the connection'],
  ['操作被取消', 'the operation was cancelled'],
  ['30 秒内没有完成', 'not done within 30 s'],
  ['没有可连接的地址', 'there is no address to connect to'],
  ['TLS 通信失败（OpenSSL 错误 167772294）', 'TLS failed (OpenSSL error 167772294)'],
  ['网络错误（asio.misc 错误 4）', 'network error (asio.misc error 4)'],
  ['系统不允许打开 ICMP 套接字（系统拒绝了该操作（权限不足））', 'the system allows no ICMP socket (the system refused the operation (not permitted))'],
  ['发送 ICMP 回显失败（网络不可达）', 'sending the ICMP echo failed (the network is unreachable)'],
  ['接收 ICMP 应答失败（连接被对方重置）', 'receiving the ICMP answer failed (the other side reset the connection)'],
  ['10.0.0.300 不是 IP 地址', '10.0.0.300 is not an IP address'],
  ['fe80::1 是 IPv6 地址，不能发送 ICMPv4 回显', 'fe80::1 is an IPv6 address: no ICMPv4 echo is sent to it'],
  ['替换过程中有名称被改动', 'a name was changed while it was being replaced'],
  ['数据库正被其他操作占用', 'the database is held by another operation'],
  ['数据库文件已损坏', 'the database file is damaged'],
  ['该文件不是数据库，或已被加密', 'the file is not a database, or it is encrypted'],
  ['数据库为只读', 'the database is read-only'],
  ['无法打开数据库文件', 'the database file cannot be opened'],
  ['没有访问数据库的权限', 'access to the database is not permitted'],
  ['已有相同的记录（devices.name）', 'an equal record exists already (devices.name)'],
  ['数据不满足数据库的约束', 'the data breaks a rule of the database'],
  ['数据过大，数据库无法保存', 'the data is too large for the database'],
  ['数据库操作被中断', 'the database operation was interrupted'],
  ['数据库内部错误（SQLite 错误 1）', 'internal database error (SQLite error 1)'],
  ['字段 devices.name 不能为空', 'the field devices.name must not be empty'],
  ['数据引用了不存在的记录', 'the data refers to a record that does not exist'],
  ['数据库内存不足', 'the database ran out of memory'],
  ['SSH 连接出错（libssh 错误 2）', 'the SSH connection failed (libssh error 2)'],
  ['对方没有以 TLS 应答（该端口可能只提供明文服务）', 'the peer did not answer in TLS (the port may serve plain text only)'],
  ['双方没有共同支持的 TLS 版本', 'the two sides share no TLS version'],
  ['TLS 握手被拒绝：双方没有共同支持的加密套件或参数', 'the TLS handshake was refused: the two sides share no cipher suite or parameters'],
  ['https://nb.example:443 的证书已过期', 'the certificate of https://nb.example:443 has expired'],
  [
    '无法经代理服务器连接 https://nb.example:443：https://127.0.0.1:3128 的证书已过期',
    'https://nb.example:443 could not be reached through the proxy: the certificate of https://127.0.0.1:3128 has expired',
  ],
  ['https://nb.example:443 的证书尚未生效', 'the certificate of https://nb.example:443 is not valid yet'],
  ['https://nb.example:443 的证书是自签名证书，不受信任', 'the certificate of https://nb.example:443 is self-signed and not trusted'],
  ['https://nb.example:443 的证书由不受信任的机构签发', 'the certificate of https://nb.example:443 was issued by an authority that is not trusted'],
  ['https://nb.example:443 的证书不属于该主机名', 'the certificate of https://nb.example:443 is not for that host name'],
  ['（未给出）', '(none given)'],
  ['登录请求格式错误: missing field `username`', 'The sign-in request is malformed: The field `username` is missing.', '登录请求格式错误: 缺少字段 `username`'],
  ['绑定请求格式错误: missing field `code`', 'The binding request is malformed: The field `code` is missing.', '绑定请求格式错误: 缺少字段 `code`'],
  [
    '审批请求格式错误: missing field `nodeName`',
    'The approval request is malformed: The field `nodeName` is missing.',
    '审批请求格式错误: 缺少字段 `nodeName`',
  ],
  ['缺少子客户端节点名称。', "The child client's node name is missing."],
  ['配对码无效或已过期。', 'The pairing code is invalid or has expired.'],
  ['节点名称和申请标识不能为空。', 'The node name and the request key must not be empty.'],
  ['接口不存在。', 'The enterprise master has no such endpoint.'],
  ['请求不是有效的 UTF-8 文本。', 'The request is not valid UTF-8 text.'],
  ['XML 无法解析（第 812 字节处）', 'the XML cannot be parsed (at byte 812)'],
  ['无法加载 PDF 读取组件', 'the PDF reader could not be loaded'],
  ['PDF 文件无法读取', 'the PDF file cannot be read'],
  ['无法加载或初始化 libcurl', 'libcurl could not be loaded or initialised'],
  ['响应正文超过 64 MiB', 'the response body exceeds 64 MiB'],
  ['接收方中止了传输', 'the receiver stopped the transfer'],
  ['只能请求 http 和 https 地址', 'only http and https URLs are fetched'],
  ['请求头名称无效', 'a request header has an invalid name'],
  ['请求头 X-Token 的值无效', 'the request header X-Token has an invalid value'],
  ['环境变量指定的代理使用了不支持的协议', 'the proxy named in the environment has a scheme that is not supported'],
  ['无法读取环境变量指定的代理', 'the proxy named in the environment cannot be read'],
  [
    '地址 169.254.169.254 属于禁止访问的范围（链路本地或云元数据地址）',
    'the address 169.254.169.254 lies in a refused range (link-local or cloud metadata) and is not reachable',
  ],
  ['域名不存在或没有地址', 'the name does not exist or has no address'],
  ['DNS 服务器暂时无法应答', 'the DNS server could not answer for now'],
  ['名称中含有 NUL 字符', 'the name contains a NUL character'],
  ['域名解析失败（getaddrinfo 错误 7）', 'the name lookup failed (getaddrinfo error 7)'],
  ['已存在同名文件或目录', 'a file or folder of that name already exists'],
  ['目录不为空', 'the folder is not empty'],
  ['这是一个目录', 'it is a folder'],
  ['文件正被占用', 'the file is in use'],
  ['打开的文件过多', 'too many files are open'],
  ['文件名过长', 'the file name is too long'],
  ['符号链接层数过多', 'too many levels of symbolic links'],
  ['不能跨文件系统移动', 'it cannot be moved across file systems'],
  ['内存不足', 'out of memory'],
  ['文件过大', 'the file is too large'],
  ['系统错误 EXDEV（18）', 'system error EXDEV (18)'],
  ['备份中的第 3 个角色记录无法读取（字段类型或取值不对）', 'Role record 3 of the backup cannot be read (a field has the wrong type or value).'],
  ['等待处理', 'Waiting'],
  ['任务已取消', 'Task cancelled'],
  ['正在扫描知识库文件夹...', 'Scanning the knowledge folder...'],
  ['当前知识库文件夹路径无效', 'The knowledge folder path is not valid'],
  ['扫描知识库文件夹失败', 'Scanning the knowledge folder failed'],
  ['未发现可索引的知识文档', 'No documents to index were found'],
  ['已扫描到 12 个知识文档，准备建立索引...', 'Found 12 documents; preparing the index...'],
  ['正在同步第 3/12 个文档：Ops/a.md', 'Synchronising document 3/12: Ops/a.md'],
  ['已完成 3/12 个文档', '3/12 documents done'],
  ['读取失败，已跳过：Ops/a.md', 'Could not be read, skipped: Ops/a.md'],
  ['解析失败，已跳过：Ops/a.md', 'Could not be parsed, skipped: Ops/a.md'],
  ['内容为空，已跳过：Ops/a.md', 'Empty, skipped: Ops/a.md'],
  ['未发现变更，已跳过：Ops/a.md', 'Unchanged, skipped: Ops/a.md'],
  ['未生成有效切块，已跳过：Ops/a.md', 'No usable chunks, skipped: Ops/a.md'],
  ['向量生成失败，已跳过：Ops/a.md', 'Vectors could not be made, skipped: Ops/a.md'],
  ['保存文档失败，已跳过：Ops/a.md', 'The document could not be saved, skipped: Ops/a.md'],
  ['写入索引失败，已跳过：Ops/a.md', 'The index could not be written, skipped: Ops/a.md'],
  ['正在清理已删除文档...', 'Removing deleted documents...'],
  ['同步完成', 'Synchronisation finished'],
  ['同步完成，2 个文档失败', 'Synchronisation finished; 2 documents failed'],
  ['正在分块文本...', 'Cutting the text into chunks...'],
  ['分块失败', 'Cutting into chunks failed'],
  ['分块完成，共 40 个块，正在生成向量...', '40 chunks; making vectors...'],
  ['生成向量失败', 'Making vectors failed'],
  ['正在生成向量... (16/12)', 'Making vectors... (16/12)'],
  ['正在保存向量索引...', 'Saving the vector index...'],
  ['初始化数据库失败', 'The database could not be opened'],
  ['保存文档失败', 'The document could not be saved'],
  ['保存向量失败', 'The vectors could not be saved'],
  ['向量化完成', 'Vectorisation finished'],
];

describe('core texts in the interface language', () => {
  it.each(CORE_TEXTS)('%s', (core, english, chinese) => {
    expect(coreErrorText(core, 'en-US')).toBe(english);
    expect(coreErrorText(core, 'zh-CN')).toBe(chinese ?? core);
  });

  it('has a case for every kind of the core', () => {
    const recognised = new Set(CORE_TEXTS.map(([core]) => recogniseCoreText(core.trim())?.kind));
    // A kind that is only a remote side's words has its case among the failures the core named the kind of.
    const wordless = new Set(WORDLESS_KINDS.map(([failure]) => failure.kind));
    expect(Object.keys(CORE_TEXT_KINDS).filter((kind) => !recognised.has(kind) && !wordless.has(kind))).toEqual([]);
  });

  it('shows a text it does not know, and a known one with blanks around it, as they are meant', () => {
    expect(coreErrorText('something the interface has never seen', 'en-US')).toBe('something the interface has never seen');
    expect(coreErrorText('NetBox 同步失败: upstream said no', 'en-US')).toBe('NetBox synchronisation failed: upstream said no');
    expect(coreErrorText('  用户名或密码错误\n', 'en-US')).toBe('Invalid user name or password.');
  });
});

// Every kind of the core's catalogue has its text in both languages, with
// the same places: a kind the locales lack, or a place a locale text forgets, fails here.
describe('every kind of the core in both languages', () => {
  const placesOf = (text: string) => [...text.matchAll(/\{(\w+)(?::\w+)?\}/g)].map((match) => match[1]);
  const localePlaces = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((match) => match[1]);
  const lookUp = (messages: object, key: string): unknown =>
    key.split('.').reduce<unknown>((node, part) => (node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined), messages);

  it.each(Object.entries(CORE_TEXT_KINDS))('%s', (kind, coreText) => {
    const places = [...new Set(placesOf(coreText))].sort();
    for (const messages of Object.values(resources)) {
      const text = lookUp(messages, coreKindKey(kind));
      expect(typeof text, `${coreKindKey(kind)}`).toBe('string');
      expect([...new Set(localePlaces(text as string))].sort()).toEqual(places);
    }
    // The English words of a kind are English: only what fills its places may be another language.
    expect(lookUp(resources['en-US'], coreKindKey(kind)) as string).not.toMatch(/\p{Script=Han}/u);
  });
});

// Failures that used to arrive free-worded (a vault file's, a vectorisation task's, an update manifest's and its
// signature's, a document's, a NetBox configuration's and a probe's lines) arrive kinded, their causes with their
// own kinds: each reads in English without a Chinese word and in Chinese as the core's catalogue has it.
describe('failures that arrive kinded with their causes', () => {
  const line = coreLine;
  const denied = line('读取文件 Ops/b.md 失败：没有权限', 'file.denied', { act: '读取文件', path: 'Ops/b.md' });
  const cases: Array<[string, unknown, string, string]> = [
    [
      'a vault file that could not be read',
      line('Ops/b.md: 无法读取元数据 - ' + denied.text, 'kb.fileUnreadable', { path: 'Ops/b.md', reason: denied }),
      'Ops/b.md: the file could not be read: Reading the file Ops/b.md failed: permission denied.',
      'Ops/b.md: 无法读取元数据 - 读取文件 Ops/b.md 失败：没有权限',
    ],
    [
      'a vault file whose document part is not UTF-8',
      line('a.docx: 解析失败 - DOCX 解析失败: word/document.xml is not UTF-8 text', 'kb.fileUnparsed', {
        path: 'a.docx',
        reason: line('DOCX 解析失败: word/document.xml is not UTF-8 text', 'document.formatFailed', {
          kind: 'DOCX',
          reason: line('word/document.xml is not UTF-8 text', 'document.partNotUtf8', { part: 'word/document.xml' }),
        }),
      }),
      'a.docx: the file could not be parsed: DOCX could not be parsed: word/document.xml is not UTF-8 text',
      'a.docx: 解析失败 - DOCX 解析失败: word/document.xml 不是 UTF-8 文本',
    ],
    [
      'a vault file the database refused',
      line('b.md: 写入索引失败 - disk refused', 'kb.fileNotIndexed', {
        path: 'b.md',
        reason: line('disk refused', 'database.failedBare', { reason: 'disk refused' }),
      }),
      'b.md: the index could not be written: Database error: disk refused',
      'b.md: 写入索引失败 - 数据库错误：disk refused',
    ],
    [
      'a vectorisation task that gave up',
      line('生成向量失败（重试3次后）: 无法提取 embedding', 'kb.embeddingFailed', { tries: '3', reason: line('无法提取 embedding', 'kb.noEmbedding') }),
      "The vectors could not be made (after 3 tries): An item of the embedding service's answer has no valid embedding.",
      '生成向量失败（重试3次后）: 无法提取 embedding',
    ],
    ['an empty document', line('文档内容为空或分块失败', 'kb.noChunks'), 'The document is empty or could not be cut into chunks.', '文档内容为空或分块失败'],
    [
      'a manifest whose signature is not minisign',
      line('invalid update manifest: the package signature is not a minisign signature file', 'update.badManifest', {
        reason: line('the package signature is not a minisign signature file', 'update.signatureNotMinisign'),
      }),
      'Invalid update manifest: the package signature is not a minisign signature file',
      '更新清单无效：安装包签名不是 minisign 签名文件',
    ],
    [
      'a manifest without a package for this platform',
      line('invalid update manifest: no package for linux-x86_64', 'update.badManifest', {
        reason: line('no package for linux-x86_64', 'update.manifestNoPackage', { platform: 'linux-x86_64' }),
      }),
      'Invalid update manifest: it offers no package for linux-x86_64',
      '更新清单无效：没有 linux-x86_64 的安装包',
    ],
    [
      'a build whose key is not Base64',
      line('the update public key of this build cannot be used: the update public key is not Base64', 'update.badPublicKey', {
        reason: line('the update public key is not Base64', 'update.keyNotBase64'),
      }),
      'The update public key of this build cannot be used: the update public key is not Base64',
      '此版本的更新公钥无法使用：更新公钥不是 Base64 编码',
    ],
    [
      'a document too large',
      line('文件过大（268435457 字节），超过 256 MiB 上限', 'document.tooLarge', { size: '268435457' }),
      'The file is too large (268435457 bytes): the limit is 256 MiB.',
      '文件过大（268435457 字节），超过 256 MiB 上限',
    ],
    [
      'a document of a format not read',
      line('不支持的文件格式: .png', 'document.unsupported', { extension: 'png' }),
      'The file format .png is not supported.',
      '不支持的文件格式: .png',
    ],
    [
      'a device NetBox has no configuration for',
      line('该设备在 NetBox 中没有配置数据', 'netbox.noConfig'),
      'NetBox holds no configuration data for this device',
      '该设备在 NetBox 中没有配置数据',
    ],
    [
      "a mail server that refused the connection, libcurl's code quoted",
      line('发送邮件失败: 无法连接到邮件服务器（smtp://mail.example:25 拒绝了连接（curl 错误 7））', 'smtp.unreachable', {
        reason: line('smtp://mail.example:25 拒绝了连接（curl 错误 7）', 'curl.refused', { code: '7', target: 'smtp://mail.example:25' }),
      }),
      'Sending the mail failed: the mail server cannot be reached (smtp://mail.example:25 refused the connection (curl error 7)).',
      '发送邮件失败: 无法连接到邮件服务器（smtp://mail.example:25 拒绝了连接（curl 错误 7））',
    ],
    [
      "a remote's error status, its answer's preview quoted as the remote's words",
      line('NetBox 返回错误状态: 502 Bad Gateway，URL: https://nb/api/，Content-Type: text/html，响应预览: <h1>Bad gateway</h1>', 'ipam.badStatus', {
        source: 'NetBox',
        status: '502 Bad Gateway',
        url: 'https://nb/api/',
        type: line('text/html', 'ipam.contentType', { type: 'text/html' }),
        preview: line('<h1>Bad gateway</h1>', 'ipam.answerPreview', { body: '<h1>Bad gateway</h1>' }),
      }),
      'NetBox answered with an error status: 502 Bad Gateway, URL: https://nb/api/, Content-Type: text/html, answer: <h1>Bad gateway</h1>',
      'NetBox 返回错误状态: 502 Bad Gateway，URL: https://nb/api/，Content-Type: text/html，响应预览: <h1>Bad gateway</h1>',
    ],
    [
      'an answer without a Content-Type, said in the interface language',
      line(
        'phpIPAM 返回了非 JSON 响应，请确认 URL 指向 API 入口且 App ID / Token 正确。URL: https://ipam/api/，Content-Type: （未给出），响应预览: x',
        'ipam.phpipamNotJson',
        {
          url: 'https://ipam/api/',
          type: line('（未给出）', 'ipam.noContentType'),
          preview: line('x', 'ipam.answerPreview', { body: 'x' }),
        },
      ),
      'phpIPAM answered with something other than JSON: check that the URL points at the API and that the App ID and token are right. URL: https://ipam/api/, Content-Type: (none given), answer: x',
      'phpIPAM 返回了非 JSON 响应，请确认 URL 指向 API 入口且 App ID / Token 正确。URL: https://ipam/api/，Content-Type: （未给出），响应预览: x',
    ],
    [
      'a backup whose role record cannot be read',
      line('备份内容格式错误: 备份中的第 2 个角色记录无法读取（字段类型或取值不对）', 'backupContentMalformed', {
        reason: line('备份中的第 2 个角色记录无法读取（字段类型或取值不对）', 'backup.badRole', { index: '2' }),
      }),
      'The backup content is malformed: Role record 2 of the backup cannot be read (a field has the wrong type or value).',
      '备份内容格式错误: 备份中的第 2 个角色记录无法读取（字段类型或取值不对）',
    ],
    [
      "a name the resolver does not know, getaddrinfo's answer quoted",
      line('cannot resolve "nb.example": 域名不存在或没有地址', 'hostLookupFailed', {
        host: 'nb.example',
        reason: line('域名不存在或没有地址', 'lookup.unknownName'),
      }),
      'The host name "nb.example" cannot be resolved: the name does not exist or has no address',
      '无法解析主机名“nb.example”: 域名不存在或没有地址',
    ],
    [
      'a host whose ports are all silent',
      line('端口 22, 161 均无响应', 'probePortsSilent', { ports: '22, 161' }),
      'No answer on port(s) 22, 161',
      '端口 22, 161 均无响应',
    ],
  ];
  it.each(cases)('%s', (_name, stored, english, chinese) => {
    const inEnglish = coreLineText(stored, 'en-US');
    expect(inEnglish).toBe(english);
    expect(inEnglish).not.toMatch(/\p{Script=Han}/u);
    expect(coreLineText(stored, 'zh-CN')).toBe(chinese);
  });
});

// The kinds whose text is another party's own words (a remote side's, the database library's): [failure, en-US, zh-CN].
const WORDLESS_KINDS: Array<[CoreFailure, string, string]> = [
  [new CoreFailure('text/html', 'ipam.contentType', { type: 'text/html' }), 'text/html', 'text/html'],
  [new CoreFailure('<html>busy</html>', 'ipam.answerPreview', { body: '<html>busy</html>' }), '<html>busy</html>', '<html>busy</html>'],
  [
    new CoreFailure('该节点已被停用', 'enterprise.masterAnswered', { message: '该节点已被停用' }),
    'The enterprise master answered: 该节点已被停用',
    '该节点已被停用',
  ],
  [
    new CoreFailure("% Invalid input detected at '^' marker.", 'deviceAnswered', { message: "% Invalid input detected at '^' marker." }),
    "The device answered with an error: % Invalid input detected at '^' marker.",
    "设备返回错误: % Invalid input detected at '^' marker.",
  ],
  [new CoreFailure('Invalid subnet id', 'ipam.serverAnswered', { message: 'Invalid subnet id' }), 'phpIPAM answered: Invalid subnet id', 'Invalid subnet id'],
  [new CoreFailure('Error parsing end tag', 'document.libraryAnswered', { reason: 'Error parsing end tag' }), 'Error parsing end tag', 'Error parsing end tag'],
  [
    new CoreFailure('database is locked', 'database.failedBare', { reason: 'database is locked' }),
    'Database error: database is locked',
    '数据库错误：database is locked',
  ],
];

describe('a failure the core named the kind of', () => {
  it.each(WORDLESS_KINDS)("%s, a remote side's words, is shown by its kind only", (failure, english, chinese) => {
    expect(shownError(failure, 'en-US')).toBe(english);
    expect(shownError(failure, 'zh-CN')).toBe(chinese);
    expect(recogniseCoreText(failure.message)).toBeNull();
  });

  it('is shown by its kind and parameters, whatever its text reads', () => {
    const cases: Array<[unknown, string, string, string | null]> = [
      // A reworded text keeps its English once the core named its kind.
      [new CoreFailure('旧措辞: 10.0.0.9', 'badAddress', { address: '10.0.0.9' }), 'Invalid address 10.0.0.9', '无效的地址 10.0.0.9', 'badAddress'],
      // A free-worded failure is shown as the core wrote it, even when it reads like a kind.
      [new CoreFailure('用户名或密码错误'), '用户名或密码错误', '用户名或密码错误', null],
      // A kind the interface does not know yet shows the core's text.
      [new CoreFailure('新的错误', 'notYetKnown', {}), '新的错误', '新的错误', 'notYetKnown'],
      // A bare core text where a failure is (an earlier release's answer or record) is worded by its wording, but has
      // no kind: the core's failures arrive with theirs, so nothing is decided on words.
      ['请先登录后再操作。', 'Sign in before continuing.', '请先登录后再操作。', null],
      // An error the interface threw is its own words, worded when it was thrown: never read for a kind, even when it
      // reads like one of the core's texts.
      [new Error('请先登录后再操作。'), '请先登录后再操作。', '请先登录后再操作。', null],
      [new Error('Sign in first.'), 'Sign in first.', 'Sign in first.', null],
    ];
    for (const [failure, english, chinese, kind] of cases) {
      expect(shownError(failure, 'en-US')).toBe(english);
      expect(shownError(failure, 'zh-CN')).toBe(chinese);
      expect(errorKindOf(failure)).toBe(kind);
    }
  });
});

// A line the core stores in a record or returns in a result comes with its kind, a quoted cause a member of its own
// under "causes" (its text in its place among the parameters): shown through the kinds in either language, never by
// reading the words. A bare line, or a cause nested in its place among the parameters (what earlier releases
// stored), still shows.
describe('lines and causes that come with their kinds', () => {
  const line = coreLine;
  const timeout = line('Timeout: no response from 10.0.0.1:161 within 5 s', 'snmpTimeout', { address: '10.0.0.1:161', seconds: '5' });
  const cases: Array<[string, unknown, string, string]> = [
    ['a line without places', line('NetBox 同步完成', 'ipam.netboxDone'), 'NetBox synchronisation finished', 'NetBox 同步完成'],
    [
      'a cause nested in its place',
      line('接口地址表有一列读取失败: ' + timeout.text, 'snmpColumnFailed', { part: '接口地址表', reason: timeout }),
      'A column of the interface address table could not be read: 10.0.0.1:161 did not answer the SNMP request within 5 s.',
      // The cause, worded in English by the core, reads in Chinese through its kind.
      '接口地址表有一列读取失败: 10.0.0.1:161 在 5 秒内没有回应 SNMP 请求',
    ],
    [
      'a cause two levels deep, the inner one free-worded',
      line('NetBox 同步失败: …', 'ipam.sourceFailed', {
        source: 'NetBox',
        reason: line('NetBox 请求失败: https://nb/api/，…', 'ipam.requestFailed', { source: 'NetBox', url: 'https://nb/api/', cause: 'TLS says no' }),
      }),
      'NetBox synchronisation failed: NetBox request failed: https://nb/api/, TLS says no',
      'NetBox 同步失败: NetBox 请求失败: https://nb/api/，TLS says no',
    ],
    [
      'a cause an earlier release stored in its place among the parameters',
      { text: '接口地址表有一列读取失败: ' + timeout.text, kind: 'snmpColumnFailed', params: { part: '接口地址表', reason: timeout } },
      'A column of the interface address table could not be read: 10.0.0.1:161 did not answer the SNMP request within 5 s.',
      '接口地址表有一列读取失败: 10.0.0.1:161 在 5 秒内没有回应 SNMP 请求',
    ],
    [
      'a cause member over a text in its place',
      { text: 'x', kind: 'snmpColumnFailed', params: { part: '接口地址表', reason: 'Timeout: old words' }, causes: { reason: timeout } },
      'A column of the interface address table could not be read: 10.0.0.1:161 did not answer the SNMP request within 5 s.',
      '接口地址表有一列读取失败: 10.0.0.1:161 在 5 秒内没有回应 SNMP 请求',
    ],
    // A folded record's reason as the write-back preview says it: the count, then the first few objects each a line
    // of its own with its place, then how many more.
    [
      'a folded record',
      line('本地记录对应 300 个远端对象，无法确定写入哪一个，本条未执行', 'ipam.folded', { count: '300' }),
      'The local record stands for 300 remote objects; none can be picked, so this item was not written',
      '本地记录对应 300 个远端对象，无法确定写入哪一个，本条未执行',
    ],
    [
      'one of its objects, with its place',
      line('对应的远端对象之一: id 300（VRF 全局）', 'ipam.foldedObjectIn', { id: '300', scope: line('VRF 全局', 'ipam.scope.vrf', { vrf: '全局' }) }),
      'One of them: id 300 (VRF global)',
      '对应的远端对象之一: id 300（VRF 全局）',
    ],
    [
      'one of its objects, gone from the server',
      line('对应的远端对象之一: id 301', 'ipam.foldedObject', { id: '301' }),
      'One of them: id 301',
      '对应的远端对象之一: id 301',
    ],
    [
      'the objects not listed',
      line('另有 295 个对应的远端对象未列出', 'ipam.foldedMore', { count: '295' }),
      '295 more of them not listed',
      '另有 295 个对应的远端对象未列出',
    ],
    ['a free-worded line', line('binding refused', 'other'), 'binding refused', 'binding refused'],
    ['a bare line of an older record, even one worded like a kind', 'NetBox 同步完成', 'NetBox 同步完成', 'NetBox 同步完成'],
    ['something else stored', 42, '', ''],
  ];
  it.each(cases)('%s', (_name, stored, english, chinese) => {
    expect(coreLineText(stored, 'en-US')).toBe(english);
    expect(coreLineText(stored, 'zh-CN')).toBe(chinese);
  });

  // A transfer's failure an earlier release stored with its kind, before the kind's wording named the target: shown
  // by the earlier wording, not with a blank where the target would be; with the target, by the current one.
  const earlierTransfers: Array<[string, string, string, string]> = [
    ['curl.cannotResolve', '无法解析主机名（curl 错误 6）', 'the host name could not be resolved (curl error 6)', '无法解析主机名（curl 错误 6）'],
    ['curl.proxyFailed', '无法连接代理服务器（curl 错误 97）', 'the proxy could not be reached (curl error 97)', '无法连接代理服务器（curl 错误 97）'],
    ['curl.refused', '连接被拒绝（curl 错误 7）', 'the connection was refused (curl error 7)', '连接被拒绝（curl 错误 7）'],
    ['curl.cannotConnect', '无法建立连接（curl 错误 7）', 'no connection could be made (curl error 7)', '无法建立连接（curl 错误 7）'],
    ['curl.timedOut', '连接或传输超时（curl 错误 28）', 'the connection or the transfer timed out (curl error 28)', '连接或传输超时（curl 错误 28）'],
    [
      'curl.tooSlow',
      '传输速度过低，已中止（curl 错误 28）',
      'the transfer was too slow and was stopped (curl error 28)',
      '传输速度过低，已中止（curl 错误 28）',
    ],
    ['curl.tlsFailed', 'TLS 握手失败（curl 错误 35）', 'the TLS handshake failed (curl error 35)', 'TLS 握手失败（curl 错误 35）'],
    [
      'curl.certificateRefused',
      '服务器证书未通过验证（curl 错误 60）',
      "the server's certificate did not pass verification (curl error 60)",
      '服务器证书未通过验证（curl 错误 60）',
    ],
    ['curl.loginDenied', '服务器拒绝了登录（curl 错误 67）', 'the server refused the login (curl error 67)', '服务器拒绝了登录（curl 错误 67）'],
    ['curl.sendFailed', '发送数据失败（curl 错误 55）', 'sending data failed (curl error 55)', '发送数据失败（curl 错误 55）'],
    ['curl.receiveFailed', '接收数据失败（curl 错误 56）', 'receiving data failed (curl error 56)', '接收数据失败（curl 错误 56）'],
    ['curl.emptyReply', '服务器没有返回任何数据（curl 错误 52）', 'the server answered nothing (curl error 52)', '服务器没有返回任何数据（curl 错误 52）'],
    ['curl.tooManyRedirects', '重定向次数过多（curl 错误 47）', 'too many redirects (curl error 47)', '重定向次数过多（curl 错误 47）'],
    ['curl.failed', '请求失败（curl 错误 99）', 'the request failed (curl error 99)', '请求失败（curl 错误 99）'],
  ];
  it.each(earlierTransfers)('%s kept without its target', (kind, text, english, chinese) => {
    const code = /curl 错误 (\d+)/.exec(text)?.[1] ?? '';
    for (const params of [{ code }, { code, target: '' }] as Array<Record<string, string>>) {
      const stored = { text, kind, params };
      expect(coreLineText(stored, 'en-US')).toBe(english);
      expect(coreLineText(stored, 'zh-CN')).toBe(chinese);
      expect(shownError(new CoreFailure(text, kind, params), 'en-US')).toBe(english);
    }
    const withTarget = coreLineText({ text, kind, params: { code, target: 'https://nb.example:443' } }, 'en-US');
    expect(withTarget).toContain('https://nb.example:443');
    expect(withTarget).not.toBe(english);
  });

  // A refused member an earlier release stored with its kind, before the kind's wording named the member's path.
  it('a refused member kept without its path is shown by the earlier wording', () => {
    const text = '命令 ssh_execute 的参数 request 中有一项应为字符串，却是数字';
    const params = { command: 'ssh_execute', key: 'request', required: '字符串', given: '数字' };
    expect(coreLineText({ text, kind: 'argument.memberWrongType', params }, 'en-US')).toBe(
      'Within the argument request of command ssh_execute, a value must be text, not a number.',
    );
    expect(coreLineText({ text, kind: 'argument.memberWrongType', params }, 'zh-CN')).toBe(text);
    expect(coreLineText({ text, kind: 'argument.memberWrongType', params: { ...params, member: 'ip' } }, 'en-US')).toBe(
      'In the argument request of command ssh_execute, ip must be text, not a number.',
    );
  });

  it("a failure's quoted cause is shown by its own kind", () => {
    const failure = new CoreFailure(
      '保存存储文件 devices.json 失败: 磁盘已满',
      'store.saveFailed',
      { name: 'devices.json', reason: '磁盘已满' },
      { reason: line('磁盘已满', 'diskFull') },
    );
    expect(shownError(failure, 'en-US')).toBe(`Saving the store file devices.json failed: ${shownError(new CoreFailure('x', 'diskFull'), 'en-US')}`);
    expect(shownError(failure, 'zh-CN')).toBe(`保存存储文件 devices.json 失败: ${shownError(new CoreFailure('x', 'diskFull'), 'zh-CN')}`);
  });
});

// What the page keeps of a failure it met now always carries a kind: read back, it is worded by that kind, never by
// recognising its words (the fallback left for what earlier releases stored).
describe('a failure kept in a record', () => {
  const worded = '用户名或密码错误';
  const cases: Array<[string, unknown, string, string]> = [
    ['a kinded failure of the core', new CoreFailure('请先登录后再操作。', 'signInFirst', {}), 'signInFirst', 'Sign in before continuing.'],
    ["the core's free-worded failure", new CoreFailure('busy', 'other', {}), 'other', 'busy'],
    ["a kinded line of a device job's result", { text: worded, kind: 'other', params: {} }, 'other', worded],
    ['an error the page threw in its own words, even ones worded like a kind', new Error(worded), 'other', worded],
    ['nothing at all, kept as the window words it', undefined, 'other', shownError(undefined)],
  ];
  it.each(cases)('%s', (_name, error, kind, english) => {
    const line = failureLine(error);
    expect(line.kind).toBe(kind);
    expect(coreLineText(line, 'en-US')).toBe(english);
  });
});
