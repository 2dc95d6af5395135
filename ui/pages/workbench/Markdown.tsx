import { Fragment, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { useTranslation } from 'react-i18next';
import { parseMarkdown, type Inline } from '../../workbench/page/markdown';

function InlineRuns({ runs }: { runs: Inline[] }) {
  const navigate = useNavigate();
  return (
    <>
      {runs.map((run, index): ReactNode => {
        switch (run.kind) {
          case 'text':
            return <Fragment key={index}>{run.text}</Fragment>;
          case 'code':
            return <code key={index}>{run.text}</code>;
          case 'strong':
            return (
              <strong key={index}>
                <InlineRuns runs={run.children} />
              </strong>
            );
          case 'em':
            return (
              <em key={index}>
                <InlineRuns runs={run.children} />
              </em>
            );
          case 'link':
            if (!run.href)
              return (
                <span key={index} className="wb-link-dropped">
                  <InlineRuns runs={run.children} />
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
                  <InlineRuns runs={run.children} />
                </a>
              );
            }
            return (
              <a key={index} href={run.href} target="_blank" rel="noopener noreferrer">
                <InlineRuns runs={run.children} />
              </a>
            );
        }
      })}
    </>
  );
}

/** An answer's Markdown as elements; nothing in it becomes HTML. */
export function Markdown({ text }: { text: string }) {
  const { t } = useTranslation();
  return (
    <div className="wb-markdown">
      {parseMarkdown(text).map((block, index) => {
        switch (block.kind) {
          case 'heading': {
            const Tag = `h${Math.min(block.level + 2, 6)}` as 'h3';
            return (
              <Tag key={index}>
                <InlineRuns runs={block.children} />
              </Tag>
            );
          }
          case 'paragraph':
            return (
              <p key={index}>
                <InlineRuns runs={block.children} />
              </p>
            );
          case 'quote':
            return (
              <blockquote key={index}>
                <InlineRuns runs={block.children} />
              </blockquote>
            );
          case 'code':
            return (
              <pre key={index}>
                <code>{block.text}</code>
              </pre>
            );
          case 'rule':
            return <hr key={index} />;
          case 'table':
            return (
              <div key={index} className="wb-table-wrap">
                <table className="wb-table">
                  <thead>
                    <tr>
                      {block.header.map((cell, at) => (
                        <th key={at}>
                          <InlineRuns runs={cell} />
                        </th>
                      ))}
                    </tr>
                  </thead>
                  <tbody>
                    {block.rows.map((row, at) => (
                      <tr key={at}>
                        {row.map((cell, col) => (
                          <td key={col}>
                            <InlineRuns runs={cell} />
                          </td>
                        ))}
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            );
          case 'cut':
            return (
              <p key={index} className="wb-cut" data-testid="wb-answer-cut">
                {t('workbenchPage.answerCut', { shown: block.shown.toLocaleString(), total: block.total.toLocaleString() })}
              </p>
            );
          case 'list': {
            const items = block.items.map((item, at) => (
              <li key={at}>
                <InlineRuns runs={item} />
              </li>
            ));
            return block.ordered ? <ol key={index}>{items}</ol> : <ul key={index}>{items}</ul>;
          }
        }
      })}
    </div>
  );
}
