// Documents uploaded into the index and searched with blending and reranking, through the interface's typed
// calls against the real core and the scripted model server.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';

import { openInterface, useBridgeSuite } from './bridge.mjs';

let browser;
let bridge;
let models;

const suite = useBridgeSuite({ prefix: 'kalvenor-e2e-search-', dataDir: 'app', modelServer: true });

before(async () => ({ browser, bridge, models } = await suite.ready));

const runbook = (topic, lines) => `# ${topic}\n\n${lines.map((line) => `${line}\n`).join('\n')}`;

test('uploaded documents are searched, blended and reranked', async () => {
  const page = await openInterface(browser, bridge);
  const base = models.url('/s/dim-64');
  const documents = [
    [
      'uplink',
      runbook('Core uplink flapping', [
        'The core switch uplink flaps when the optical power of the transceiver falls below the receive threshold.',
        'Check CRC errors and input drops on the uplink port before replacing the module.',
      ]),
    ],
    ['printer', runbook('Printer toner', ['Replace the printer toner cartridge when the office printer shows a low toner warning on its panel.'])],
  ];
  const outcome = await page.evaluate(
    async ({ base, documents }) => {
      const knowledge = window.__kalvenorKnowledge;
      const config = window.__kalvenorModels.coreEmbeddingConfig({
        provider: 'custom',
        mode: 'local',
        apiKey: '',
        baseUrl: base,
        modelName: 'emb',
        enabled: true,
      });
      const finished = [];
      for (const [id, content] of documents) {
        const task = await knowledge.uploadDocument(
          {
            documentId: id,
            documentName: `${id}.md`,
            content,
            folderId: 'ops',
            documentType: 'md',
            uploadTime: '2026-12-14T10:00:00Z',
            sourceType: 'obsidian',
            relativePath: `runbooks/${id}.md`,
          },
          config,
        );
        let entry;
        for (let i = 0; i < 300; i += 1) {
          entry = await knowledge.queryTaskStatus(task);
          if (entry.status === 'Ready' || entry.status === 'Failed') break;
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        finished.push(entry);
      }
      return finished;
    },
    { base, documents },
  );
  for (const entry of outcome) assert.equal(entry.status, 'Ready', JSON.stringify(entry));

  // The query is embedded by the caller, with the model that indexed the store.
  const question = 'uplink flaps optical power';
  const embedded = await (await fetch(`${base}/v1/embeddings`, { method: 'POST', body: JSON.stringify({ input: [question], model: 'emb' }) })).json();
  const queryEmbedding = embedded.data[0].embedding;
  await models.clearLog();

  const searched = await page.evaluate(
    async ({ question, queryEmbedding, rerankBase }) => {
      const knowledge = window.__kalvenorKnowledge;
      const reranker = window.__kalvenorModels.coreRerankerConfig({
        mode: 'api',
        schema: 'cohere',
        apiKey: 'rk-e2e',
        baseUrl: rerankBase,
        modelName: 'bge',
        enabled: true,
      });
      const blended = await knowledge.queryKnowledgeBase({ queryText: question, queryEmbedding, topK: 2, minSimilarity: -1 });
      const reranked = await knowledge.queryKnowledgeBase({
        queryText: question,
        queryEmbedding,
        topK: 2,
        minSimilarity: -1,
        scopePaths: ['runbooks'],
        rerankerConfig: reranker,
      });
      const scoped = await knowledge.queryKnowledgeBase({ queryText: question, queryEmbedding, scopePaths: ['elsewhere'] });
      let wrongLength;
      try {
        await knowledge.queryKnowledgeBase({ queryText: question, queryEmbedding: [1, 0, 0] });
      } catch (error) {
        wrongLength = String(error?.message ?? error);
      }
      return { blended, reranked, scoped, wrongLength };
    },
    { question, queryEmbedding, rerankBase: models.url('/s/reverse') },
  );

  assert.deepEqual(
    searched.blended.map((r) => r.chunk.documentId),
    ['uplink', 'printer'],
  );
  assert.ok(searched.blended[0].similarity > searched.blended[1].similarity);
  assert.equal(searched.blended[0].rerankScore, null);
  // The rerank service put the weaker hit first; each keeps its blended score beside the service's.
  assert.deepEqual(
    searched.reranked.map((r) => r.chunk.documentId),
    ['printer', 'uplink'],
  );
  assert.equal(searched.reranked[0].rerankScore, 1);
  assert.equal(searched.reranked[1].similarity, searched.blended[0].similarity);
  assert.deepEqual(searched.scoped, []);
  assert.equal(searched.wrongLength, '查询向量维度(3)与知识库向量维度(64)不一致，请使用相同的 Embedding 模型重新向量化或切换检索模型。');

  const reranks = (await models.requests()).filter((entry) => entry.path === '/rerank');
  assert.equal(reranks.length, 1);
  assert.deepEqual(Object.keys(JSON.parse(reranks[0].body)), ['documents', 'model', 'query', 'return_documents', 'top_n']);
  await page.close();
});
