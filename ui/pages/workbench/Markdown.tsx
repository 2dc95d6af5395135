import { Fragment, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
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
            return <strong key={index}><InlineRuns runs={run.children} /></strong>;
          case 'em':
            return <em key={index}><InlineRuns runs={run.children} /></em>;
          case 'link':
            if (!run.href) return <span key={index} className="wb-link-dropped"><InlineRuns runs={run.children} /></span>;
            if (run.href.startsWith('/')) {
              const route = run.href;
              return (
                <a key={index} href={`#${route}`} onClick={(event) => { event.preventDefault(); navigate(route); }}>
                  <InlineRuns runs={run.children} />
                </a>
              );
            }
            return <a key={index} href={run.href} target="_blank" rel="noopener noreferrer"><InlineRuns runs={run.children} /></a>;
        }
      })}
    </>
  );
}

/** An answer's Markdown as elements; nothing in it becomes HTML. */
export function Markdown({ text }: { text: string }) {
  return (
    <div className="wb-markdown">
      {parseMarkdown(text).map((block, index) => {
        switch (block.kind) {
          case 'heading': {
            const Tag = `h${Math.min(block.level + 2, 6)}` as 'h3';
            return <Tag key={index}><InlineRuns runs={block.children} /></Tag>;
          }
          case 'paragraph':
            return <p key={index}><InlineRuns runs={block.children} /></p>;
          case 'quote':
            return <blockquote key={index}><InlineRuns runs={block.children} /></blockquote>;
          case 'code':
            return <pre key={index}><code>{block.text}</code></pre>;
          case 'rule':
            return <hr key={index} />;
          case 'list': {
            const items = block.items.map((item, at) => <li key={at}><InlineRuns runs={item} /></li>);
            return block.ordered ? <ol key={index}>{items}</ol> : <ul key={index}>{items}</ul>;
          }
        }
      })}
    </div>
  );
}
