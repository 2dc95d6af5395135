import { Fragment, memo, useMemo, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { useTranslation } from 'react-i18next';
import { growingMarkdown, type Block, type Inline } from '../../workbench/page/markdown';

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

/** One block of an answer; a block the answer's growth did not change is the same object and is not drawn again. */
const BlockView = memo(function BlockView({ block, navigate }: { block: Block; navigate: Navigate }) {
  switch (block.kind) {
    case 'heading': {
      const Tag = `h${Math.min(block.level + 2, 6)}` as 'h3';
      return <Tag>{inlineRuns(block.children, navigate)}</Tag>;
    }
    case 'paragraph':
      return <p>{inlineRuns(block.children, navigate)}</p>;
    case 'quote':
      return <blockquote>{inlineRuns(block.children, navigate)}</blockquote>;
    case 'code':
      return (
        <pre>
          <code>{block.text}</code>
        </pre>
      );
    case 'rule':
      return <hr />;
    case 'table':
      return (
        <div className="wb-table-wrap">
          <table className="wb-table">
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
      return block.ordered ? <ol>{items}</ol> : <ul>{items}</ul>;
    }
  }
});

/** An answer's Markdown as elements; nothing in it becomes HTML. A streaming answer is parsed as it grows. */
export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const parse = useMemo(growingMarkdown, []);
  return (
    <div className="wb-markdown">
      {parse(text).map((block, index) =>
        block.kind === 'cut' ? (
          <p key={index} className="wb-cut" data-testid="wb-answer-cut">
            {t('workbenchPage.answerCut', { shown: block.shown.toLocaleString(), total: block.total.toLocaleString() })}
          </p>
        ) : (
          <BlockView key={index} block={block} navigate={navigate} />
        ),
      )}
    </div>
  );
});
