import { Fragment, memo, useMemo, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { useTranslation } from 'react-i18next';
import { blockRuns, growingMarkdown, markdownWork, sameRun, type Block, type Inline } from '../../workbench/page/markdown';

type Navigate = (route: string) => void;

// Plain functions, not components: an answer holds thousands of runs, and a hook per run would cost more than
// drawing it.
function inlineRuns(runs: Inline[], navigate: Navigate): ReactNode[] {
  return runs.map((run, index): ReactNode => {
    switch (run.kind) {
      case 'text':
        return <Fragment key={index}>{run.text}</Fragment>;
      case 'code':
        return <code key={index}>{run.text}</code>;
      case 'strong':
        return <strong key={index}>{inlineRuns(run.children, navigate)}</strong>;
      case 'em':
        return <em key={index}>{inlineRuns(run.children, navigate)}</em>;
      case 'link':
        if (!run.href)
          return (
            <span key={index} className="wb-link-dropped">
              {inlineRuns(run.children, navigate)}
            </span>
          );
        if (run.href.startsWith('/')) {
          const route = run.href;
          return (
            <a
              key={index}
              href={`#${route}`}
              onClick={(event) => {
                event.preventDefault();
                navigate(route);
              }}
            >
              {inlineRuns(run.children, navigate)}
            </a>
          );
        }
        return (
          <a key={index} href={run.href} target="_blank" rel="noopener noreferrer">
            {inlineRuns(run.children, navigate)}
          </a>
        );
    }
  });
}

// A further piece of a long block sits against the piece before it, as one block would.
const continuesClass = (block: { continues?: true }) => (block.continues ? 'wb-continues' : undefined);

/** One block of an answer; a block the answer's growth did not change is the same object and is not drawn again. */
const BlockView = memo(function BlockView({ block, navigate }: { block: Block; navigate: Navigate }) {
  markdownWork.drawnBlocks += 1;
  switch (block.kind) {
    case 'heading': {
      const Tag = `h${Math.min(block.level + 2, 6)}` as 'h3';
      return <Tag className={continuesClass(block)}>{inlineRuns(block.children, navigate)}</Tag>;
    }
    case 'paragraph':
      return <p className={continuesClass(block)}>{inlineRuns(block.children, navigate)}</p>;
    case 'quote':
      return <blockquote className={continuesClass(block)}>{inlineRuns(block.children, navigate)}</blockquote>;
    case 'code':
      return (
        <pre className={continuesClass(block)}>
          <code>{block.text}</code>
        </pre>
      );
    case 'rule':
      return <hr />;
    case 'table':
      // A table drawn in pieces: each piece a table of fixed columns, the same shares on every piece, under the
      // header again, so the pieces line up as one table and a new piece lays out none before it.
      return (
        <div className={block.continues ? 'wb-table-wrap wb-continues' : 'wb-table-wrap'}>
          <table className={block.columns ? 'wb-table wb-table-split' : 'wb-table'}>
            {block.columns && (
              <colgroup>
                {block.columns.map((share, at) => (
                  <col key={at} style={{ width: `${share}%` }} />
                ))}
              </colgroup>
            )}
            <thead>
              <tr>
                {block.header.map((cell, at) => (
                  <th key={at}>{inlineRuns(cell, navigate)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, at) => (
                <tr key={at}>
                  {row.map((cell, col) => (
                    <td key={col}>{inlineRuns(cell, navigate)}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case 'list': {
      const items = block.items.map((item, at) => <li key={at}>{inlineRuns(item, navigate)}</li>);
      return block.ordered ? (
        <ol className={continuesClass(block)} start={block.start}>
          {items}
        </ol>
      ) : (
        <ul className={continuesClass(block)}>{items}</ul>
      );
    }
  }
});

/** A run of blocks (see `blockRuns`), drawn again only when `sameRun` says it changed. */
const BlockRun = memo(
  function BlockRun({ blocks, settled, navigate }: { blocks: Block[]; settled: boolean; navigate: Navigate }) {
    return (
      <div className={settled ? 'wb-run wb-run-settled' : 'wb-run'}>
        {blocks.map((block, index) => (
          <BlockView key={index} block={block} navigate={navigate} />
        ))}
      </div>
    );
  },
  (before, after) => before.navigate === after.navigate && before.settled === after.settled && sameRun(before.blocks, after.blocks),
);

const CutNote = memo(function CutNote({ shown, total }: { shown: number; total: number }) {
  const { t } = useTranslation();
  return (
    <p className="wb-cut" data-testid="wb-answer-cut">
      {t('workbenchPage.answerCut', { shown: shown.toLocaleString(), total: total.toLocaleString() })}
    </p>
  );
});

/**
 * An answer's Markdown as elements; nothing in it becomes HTML. A streaming answer (`streaming`: its text only
 * grows) is parsed as it grows.
 */
export const Markdown = memo(function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const navigate = useNavigate();
  const parse = useMemo(growingMarkdown, []);
  const parsed = parse(text, streaming);
  const cut = parsed.at(-1)?.kind === 'cut' ? (parsed.at(-1) as Extract<Block, { kind: 'cut' }>) : undefined;
  const blocks = cut ? parsed.slice(0, -1) : parsed;
  const runs = blockRuns(blocks);
  return (
    <div className="wb-markdown">
      {runs.map((run, index) => (
        <BlockRun key={index} blocks={run} settled={index < runs.length - 1} navigate={navigate} />
      ))}
      {cut && <CutNote shown={cut.shown} total={cut.total} />}
    </div>
  );
});
