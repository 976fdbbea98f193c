// The inspector's read-only trees: each node of the snapshot as a collapsible tree of keys and
// values. Rows are keyed by their dotted path, so their open or closed state outlives a new
// snapshot.
import { useState } from 'react';
import { useCopyMark } from '../../lib/clipboard';
import { copyTextOf, countText, entriesOf, leafText, startsOpen, type StateNode } from './inspect';

export const COPIED_FOR_MS = 1_600;

export function CopyRawButton({ value }: { value: unknown }) {
  const [copied, copy] = useCopyMark<true>(COPIED_FOR_MS);
  return (
    <button type="button" className="copy-raw-button" onClick={() => copy(true, copyTextOf(value))}>
      {copied ? 'copied' : 'copy raw'}
    </button>
  );
}

const branches = (value: unknown): boolean => typeof value === 'object' && value !== null;

function BranchRow({ name, value, depth, path }: { name: string; value: unknown; depth: number; path: string }) {
  const [open, setOpen] = useState(() => startsOpen(depth));
  return (
    <li className="kv-row kv-branch" data-path={path}>
      <button type="button" className="kv-toggle" aria-expanded={open} onClick={() => setOpen((was) => !was)}>
        <span aria-hidden="true">{open ? '▾' : '▸'}</span>
        <span className="kv-key">{name}</span>
        <span className="kv-count">{countText(value)}</span>
      </button>
      {open && <ValueTree value={value} depth={depth + 1} parentPath={path} />}
    </li>
  );
}

export function ValueTree({ value, depth, parentPath }: { value: unknown; depth: number; parentPath: string }) {
  if (!branches(value)) return <span className="kv-leaf">{leafText(value)}</span>;
  const entries = entriesOf(value);
  if (entries.length === 0) return <span className="kv-leaf kv-empty">{Array.isArray(value) ? '[ ]' : '{ }'}</span>;
  return (
    <ul className="kv-tree" data-depth={depth}>
      {entries.map(([name, entry]) => {
        const path = `${parentPath}.${name}`;
        return branches(entry) ? (
          <BranchRow key={path} name={name} value={entry} depth={depth} path={path} />
        ) : (
          <li key={path} className="kv-row" data-path={path}>
            <span className="kv-key">{name}</span>
            <span className="kv-leaf">{leafText(entry)}</span>
          </li>
        );
      })}
    </ul>
  );
}

export function Placeholder({ label }: { label: string }) {
  return (
    <div role="status" aria-label={label}>
      <div className="state-skeleton" />
      <div className="state-skeleton" />
      <div className="state-skeleton" />
    </div>
  );
}

function NodeBody({ node }: { node: StateNode }) {
  switch (node.status) {
    case 'loading':
      return <Placeholder label="Loading state" />;
    case 'empty':
      return <div className="empty-panel">No state file at this path yet.</div>;
    case 'error':
      return (
        <div className="panel-error">
          <span>
            {node.path} exists but failed to parse: {node.reason ?? 'unknown shape'}.
          </span>
          <CopyRawButton value={node.value} />
        </div>
      );
    default:
      return <ValueTree value={node.value} depth={0} parentPath={node.key} />;
  }
}

export function StateNodeView({ node }: { node: StateNode }) {
  const [expanded, setExpanded] = useState(true);
  const bodyId = `state-node-${node.key}-body`;
  return (
    <div className="state-node" role="treeitem" aria-expanded={expanded} data-status={node.status}>
      <div className="state-node-head">
        <button
          type="button"
          className="state-node-toggle"
          aria-controls={bodyId}
          aria-expanded={expanded}
          onClick={() => setExpanded((was) => !was)}
        >
          <span aria-hidden="true">{expanded ? '▾' : '▸'}</span>
          <span className="state-node-path">{node.path}</span>
        </button>
        {node.readOnly && (
          <span className="readonly-badge" title="read-only — backend-policy is No-Touch">
            🔒 read-only (No-Touch)
          </span>
        )}
      </div>
      {expanded && (
        <div className="state-node-body" id={bodyId}>
          <NodeBody node={node} />
        </div>
      )}
    </div>
  );
}
