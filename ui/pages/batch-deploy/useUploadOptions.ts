import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { DeviceRecord } from '../../devices';
import { showNotice } from '../../shell/dialog';
import { dialog, fs } from '../../shell/native';
import { batchRuntime, defaultDirectoryCandidates, defaultRemoteDirectory, type DirectoryCandidate, type TransferMode } from './batchRuntime';
import { fileNameOf, scriptExtensions } from './batchView';
import { shownError } from '../../shell/coreErrors';

const uploadExtensions = [...scriptExtensions, 'bin', 'pkg', 'tgz', 'tar', 'gz', 'zip', 'img', 'rpm', 'deb', '*'];

export interface PickedFile {
  localPath: string;
  filename: string;
  size: number;
}

/** What an upload sends and where: the file, the remote directory and its suggestions, the transfer mode. */
export function useUploadOptions(mode: 'script' | 'upload', targets: DeviceRecord[]) {
  const { t } = useTranslation();
  const [file, setFile] = useState<PickedFile | null>(null);
  const [remoteDir, setRemoteDir] = useState('flash:');
  const [candidates, setCandidates] = useState<DirectoryCandidate[]>(() => defaultDirectoryCandidates());
  const [transferMode, setTransferMode] = useState<TransferMode>('auto');
  const [createRemoteDir, setCreateRemoteDir] = useState(false);

  // The first selected device decides the directory suggestions; the text is filled only when empty.
  const firstTarget = mode === 'upload' ? targets[0] : undefined;
  useEffect(() => {
    if (mode !== 'upload') return;
    setCandidates(defaultDirectoryCandidates(firstTarget));
    setRemoteDir((dir) => (dir.trim() ? dir : defaultRemoteDirectory(firstTarget)));
  }, [firstTarget?.id, mode]); // eslint-disable-line react-hooks/exhaustive-deps

  const pickFile = async () => {
    try {
      const picked = await dialog.open({ filters: [{ name: t('batchDeploy.uploadFiles'), extensions: uploadExtensions }] });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      const size = await fs.size(path);
      setFile({ localPath: path, filename: fileNameOf(path), size });
      showNotice({ title: t('batchDeploy.fileSelected'), message: path });
    } catch (error) {
      showNotice({ title: t('batchDeploy.selectFileFailed'), message: shownError(error) });
    }
  };

  const loadDirectories = async () => {
    const device = targets.find((d) => d.sshConfig);
    if (!device) return showNotice({ title: t('batchDeploy.cannotLoadDirs'), message: t('batchDeploy.needSshDevice') });
    try {
      const found = await batchRuntime.loadRemoteDirectories(device);
      setCandidates(found);
      if (!found.some((c) => c.path === remoteDir)) setRemoteDir(found[0]?.path ?? remoteDir);
      showNotice({ title: t('batchDeploy.dirsLoaded'), message: t('batchDeploy.dirsLoadedMessage', { name: device.name ?? device.ip ?? '' }) });
    } catch (error) {
      showNotice({ title: t('batchDeploy.loadDirsFailed'), message: shownError(error) });
    }
  };

  return { file, remoteDir, setRemoteDir, candidates, transferMode, setTransferMode, createRemoteDir, setCreateRemoteDir, pickFile, loadDirectories };
}

export type UploadOptions = ReturnType<typeof useUploadOptions>;
