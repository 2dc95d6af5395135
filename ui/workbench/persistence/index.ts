// The workbench's two stores in the agent memory store: run snapshots (the run state and its records as rows)
// and the agent graph's checkpoints with their pending writes.
import type { CheckpointListOptions, PendingWrite, SerializerProtocol } from '@langchain/langgraph-checkpoint';
import { BaseCheckpointSaver, type Checkpoint, type CheckpointMetadata, type CheckpointTuple } from '@langchain/langgraph/web';
import type { RunnableConfig } from '@langchain/core/runnables';
import type { z } from 'zod';
import { parseBoundedJson } from '../../shell/boundedJson';
import { translate } from '../../shell/i18n';
import { base64ToBytes, bytesToBase64 } from '../../shell/native';
import {
  ContradictionSchema,
  EvidenceSchema,
  FactSchema,
  HypothesisSchema,
  KnowledgeReferenceSchema,
  type WorkbenchRunState,
  WorkbenchRunStateSchema,
} from '../schemas';
import { type CheckpointCodec, type DecodedCheckpoint, decodeGraphResult, encodeGraphPayload } from './encode';
import { graphCommand, jsonText, largeCommand, workerCodec } from './serialise';

export type CommandCall = (command: string, args: Record<string, unknown>) => Promise<unknown>;
// Run states and checkpoints hold the whole answer: they go out through the worker.
const defaultCall: CommandCall = largeCommand;

interface RecordRow {
  id: string;
  recordJson: string;
}

const RECORD_LISTS = {
  facts: FactSchema,
  evidence: EvidenceSchema,
  knowledgeReferences: KnowledgeReferenceSchema,
  hypotheses: HypothesisSchema,
  contradictions: ContradictionSchema,
} as const;
type RecordList = keyof typeof RECORD_LISTS;

function listOf(state: WorkbenchRunState, name: RecordList): Array<{ id: string }> {
  return name === 'hypotheses' ? (state.investigation?.hypotheses ?? []) : state[name];
}

/** Stores a run state under its run id and reads it back, checking that the rows and the state agree. */
export function createRunSnapshotRepository(call: CommandCall = defaultCall) {
  return {
    async saveCheckpoint(input: unknown): Promise<void> {
      const state = WorkbenchRunStateSchema.parse(input);
      const rows = Object.fromEntries(
        (Object.keys(RECORD_LISTS) as RecordList[]).map((name) => [
          name,
          listOf(state, name).map((record) => ({ id: record.id, recordJson: JSON.stringify(record) })),
        ]),
      );
      await call('workbench_save_snapshot', {
        payload: {
          runId: state.runId,
          sessionId: state.threadId,
          query: state.query,
          status: state.status,
          selectedMode: state.selectedMode,
          effectiveMode: state.effectiveMode ?? null,
          requestType: state.requestType ?? null,
          knowledgePolicy: state.knowledgePolicy,
          stateJson: await jsonText(state),
          stateVersion: state.stateVersion,
          iteration: state.iteration,
          waitingReason: state.waitingReason ?? null,
          ...rows,
        },
      });
    },

    async getCheckpoint(runId: string): Promise<WorkbenchRunState | null> {
      const row = (await call('workbench_get_snapshot', { runId })) as Record<string, any> | null;
      if (!row) return null;
      const state = WorkbenchRunStateSchema.parse(parseBoundedJson(String(row.stateJson)));
      if (state.runId !== row.runId || state.stateVersion !== row.stateVersion)
        throw new Error(translate('workbenchPage.integrity.checkpointMismatch', { runId }));
      for (const name of Object.keys(RECORD_LISTS) as RecordList[]) {
        const stored: RecordRow[] = Array.isArray(row[name]) ? row[name] : [];
        for (const item of stored) {
          const record = (RECORD_LISTS[name] as z.ZodType<{ id: string }>).parse(parseBoundedJson(item.recordJson));
          if (record.id !== item.id) throw new Error(translate('workbenchPage.integrity.recordIdMismatch', { id: item.id }));
        }
        if (stored.length !== listOf(state, name).length) throw new Error(translate('workbenchPage.integrity.recordsIncomplete', { runId }));
      }
      return state;
    },
  };
}

export const runSnapshotRepository = createRunSnapshotRepository();

function required(config: RunnableConfig, key: 'thread_id' | 'checkpoint_id'): string {
  const value = config.configurable?.[key];
  if (typeof value !== 'string' || !value) throw new Error(translate('workbenchPage.integrity.checkpointConfigMissing', { key }));
  return value;
}

/** The agent graph's checkpoint saver over the agent store's graph checkpoint commands. */
export class WorkbenchCheckpointSaver extends BaseCheckpointSaver {
  // The graph's own serializer runs in the worker; one given by the caller runs here.
  private readonly codec: CheckpointCodec;

  constructor(
    private readonly call: CommandCall = defaultCall,
    serde?: SerializerProtocol,
  ) {
    super(serde);
    this.codec =
      serde === undefined
        ? workerCodec
        : {
            encode: async (value) => {
              const [type, bytes] = await this.serde.dumpsTyped(value);
              return [type, bytesToBase64(bytes)];
            },
            decode: (type, data) => this.serde.loadsTyped(type, base64ToBytes(data)),
          };
  }

  /** A graph checkpoint command with the values themselves in its payload; stored checkpoints come back read. */
  private async command(name: string, payload: Record<string, unknown>): Promise<unknown> {
    // With the store's own commands and the graph's serializer, the worker does the whole call.
    if (this.call === defaultCall && this.codec === workerCodec) return graphCommand(name, payload);
    return decodeGraphResult(await this.call(name, { payload: await encodeGraphPayload(payload, this.codec) }), this.codec);
  }

  private tuple(record: DecodedCheckpoint): CheckpointTuple {
    const configurable = { thread_id: record.threadId, checkpoint_ns: record.checkpointNamespace, checkpoint_id: record.checkpointId };
    const tuple: CheckpointTuple = {
      config: { configurable },
      checkpoint: record.checkpoint as Checkpoint,
      metadata: record.metadata as CheckpointMetadata,
      pendingWrites: record.writes.map((write) => [write.taskId, write.channel, write.value] as [string, string, unknown]),
    };
    if (record.parentCheckpointId) tuple.parentConfig = { configurable: { ...configurable, checkpoint_id: record.parentCheckpointId } };
    return tuple;
  }

  async getTuple(config: RunnableConfig): Promise<CheckpointTuple | undefined> {
    const checkpointId = config.configurable?.checkpoint_id;
    const record = (await this.command('workbench_get_graph_checkpoint', {
      threadId: required(config, 'thread_id'),
      checkpointNamespace: config.configurable?.checkpoint_ns ?? '',
      checkpointId: typeof checkpointId === 'string' && checkpointId ? checkpointId : null,
    })) as DecodedCheckpoint | null;
    return record ? this.tuple(record) : undefined;
  }

  async *list(config: RunnableConfig, options: CheckpointListOptions = {}): AsyncGenerator<CheckpointTuple> {
    const before = options.before?.configurable?.checkpoint_id;
    const records = (await this.command('workbench_list_graph_checkpoints', {
      threadId: required(config, 'thread_id'),
      checkpointNamespace: config.configurable?.checkpoint_ns ?? '',
      beforeCheckpointId: typeof before === 'string' ? before : null,
      limit: options.limit ?? null,
    })) as DecodedCheckpoint[] | null;
    const filter = Object.entries(options.filter ?? {});
    for (const record of records ?? []) {
      const tuple = this.tuple(record);
      const metadata = (tuple.metadata ?? {}) as Record<string, unknown>;
      if (filter.every(([key, value]) => JSON.stringify(metadata[key]) === JSON.stringify(value))) yield tuple;
    }
  }

  async put(config: RunnableConfig, checkpoint: Checkpoint, metadata: CheckpointMetadata): Promise<RunnableConfig> {
    const threadId = required(config, 'thread_id');
    const checkpointNamespace: string = config.configurable?.checkpoint_ns ?? '';
    const parent = config.configurable?.checkpoint_id;
    await this.command('workbench_put_graph_checkpoint', {
      threadId,
      checkpointNamespace,
      checkpointId: checkpoint.id,
      parentCheckpointId: typeof parent === 'string' && parent ? parent : null,
      checkpoint,
      metadata,
    });
    return { configurable: { thread_id: threadId, checkpoint_ns: checkpointNamespace, checkpoint_id: checkpoint.id } };
  }

  async putWrites(config: RunnableConfig, writes: PendingWrite[], taskId: string): Promise<void> {
    await this.command('workbench_put_graph_writes', {
      threadId: required(config, 'thread_id'),
      checkpointNamespace: config.configurable?.checkpoint_ns ?? '',
      checkpointId: required(config, 'checkpoint_id'),
      writes: writes.map(([channel, value]) => ({ taskId, channel, value })),
    });
  }

  async deleteThread(threadId: string): Promise<void> {
    await this.call('workbench_delete_graph_thread', { threadId });
  }
}
