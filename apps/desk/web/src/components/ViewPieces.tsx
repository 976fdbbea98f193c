// Small view pieces every panel shares. They set class names only; the stylesheet gives the
// look. Values are rendered as text nodes, so agent-written text can never become markup.
import type { ReactNode } from 'react';

interface Labelled {
  label: ReactNode;
  value: ReactNode;
}

function LabelOverValue({ className, label, value }: Labelled & { className: string }) {
  return (
    <div className={className}>
      <span>{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

// A label in small capitals above its value in a strong line.
export function StatusPill(props: Labelled) {
  return <LabelOverValue className="status-pill" {...props} />;
}

// A tile with its label above a large value.
export function SummaryTile(props: Labelled) {
  return <LabelOverValue className="summary-tile" {...props} />;
}

// A smaller tile with its label above the value.
export function SummaryPill(props: Labelled) {
  return <LabelOverValue className="summary-pill" {...props} />;
}

// A panel heading with its detail beside it.
export function SectionTitle({ title, detail }: { title: ReactNode; detail?: ReactNode }) {
  return (
    <div className="section-title">
      <h2>{title}</h2>
      {detail !== undefined && detail !== null && <span>{detail}</span>}
    </div>
  );
}

// One term and its description; the caller holds the description list.
export function FieldRow({ label, value }: Labelled) {
  return (
    <>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </>
  );
}
