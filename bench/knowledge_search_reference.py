#!/usr/bin/env python3
"""The reference for bench_knowledge_search: the exact hybrid ranking of a knowledge.db, with nothing of ours in it.

    knowledge_search_reference.py KNOWLEDGE_DB

Reads every chunk's vector (little-endian float32 blobs) into one numpy matrix, in the store's order (document
name, chunk index, id), and prints "ready N". Then answers one query per input line, a JSON object
{"text", "vector", "topK", "threshold"}, with one line: the JSON list of the topK chunk ids. The ranking, computed
plainly over every chunk:

- vector: the cosine of the query with every chunk;
- keyword: SQLite's own FTS5 bm25() of every row matching the query's words joined with OR, as a share of the
  query's whole idf weight (clamped to [0, 1]), times that weight against half the weight of a word held by a
  single row (at most 1);
- the candidates: the 4 x topK (10 to 100) best by vector, then as many best by bm25 whose keyword score passes
  0.3 and that are not in yet; each 0.7 x vector + 0.3 x keyword; those under the threshold dropped; when none is
  left, the best by vector alone.

Only words of ASCII letters and digits separated by spaces are handled (what the bench asks).
"""
import json
import math
import sqlite3
import sys

import numpy as np


def main():
    db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
    ids, blobs = [], []
    for chunk_id, blob in db.execute(
        "SELECT c.id, c.embedding_blob FROM knowledge_chunks c JOIN knowledge_documents d "
        "ON c.document_id = d.document_id ORDER BY d.document_name, c.chunk_index, c.id"
    ):
        ids.append(chunk_id)
        blobs.append(blob)
    dimensions = len(blobs[0]) // 4
    vectors = np.frombuffer(b"".join(blobs), dtype="<f4").reshape(len(ids), dimensions)
    del blobs
    norms = np.linalg.norm(vectors, axis=1)
    position = {chunk_id: k for k, chunk_id in enumerate(ids)}
    rows = db.execute("SELECT count(*) FROM knowledge_chunks_fts").fetchone()[0]
    print(f"ready {len(ids)}", flush=True)

    def idf(rows_with):
        return max(1e-6, math.log((rows - rows_with + 0.5) / (rows_with + 0.5)))

    for line in sys.stdin:
        query = json.loads(line)
        top_k = query["topK"]
        limit = min(max(100 if top_k > 25 else top_k * 4, 10), 100)
        q = np.asarray(query["vector"], dtype=np.float32)
        cosines = (vectors @ q) / (norms * np.linalg.norm(q))
        by_vector = np.argsort(-cosines, kind="stable")

        words = [w for w in query["text"].split(" ") if w]
        weight = 0.0
        for word in words:
            matching = db.execute(
                "SELECT count(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH ?", (f'"{word}"',)
            ).fetchone()[0]
            weight += idf(matching)
        worth = min(1.0, weight / max(0.5 * idf(1), 0.1))
        keyword = {}
        by_bm25 = []
        if words:
            for chunk_id, bm25 in db.execute(
                "SELECT id, bm25(knowledge_chunks_fts) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH ?",
                (" OR ".join(f'"{w}"' for w in words),),
            ):
                keyword[chunk_id] = min(max(-bm25 / weight, 0.0), 1.0) * worth
                by_bm25.append((bm25, chunk_id))
        by_bm25.sort(key=lambda entry: entry[0])

        candidates, entered = [], set()
        for k in by_vector[:limit]:
            chunk_id = ids[k]
            candidates.append((0.7 * float(cosines[k]) + 0.3 * keyword.get(chunk_id, 0.0), chunk_id))
            entered.add(chunk_id)
        for _, chunk_id in by_bm25[:limit]:
            if chunk_id in entered or not keyword[chunk_id] > 0.3 or chunk_id not in position:
                continue
            candidates.append((0.7 * float(cosines[position[chunk_id]]) + 0.3 * keyword[chunk_id], chunk_id))
            entered.add(chunk_id)
        candidates.sort(key=lambda entry: -entry[0])
        kept = [chunk_id for score, chunk_id in candidates if score >= query["threshold"]]
        if not kept:
            kept = [ids[k] for k in by_vector[:top_k]]
        print(json.dumps(kept[:top_k]), flush=True)


if __name__ == "__main__":
    main()
