import { createElement, type FunctionComponent } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { FieldRow, SectionTitle, StatusPill, SummaryPill, SummaryTile } from './ViewPieces';

// Text an agent could write into a title or a status.
const AGENT_TEXT = '<img src=x onerror=alert(1)>';
const ESCAPED = '&lt;img src=x onerror=alert(1)&gt;';

const render = <P extends object>(component: FunctionComponent<P>, props: P) =>
  renderToStaticMarkup(createElement(component, props));

describe('shared view pieces', () => {
  it.each([
    ['StatusPill', render(StatusPill, { label: 'Run', value: AGENT_TEXT }), `<div class="status-pill"><span>Run</span><strong>${ESCAPED}</strong></div>`],
    ['SummaryTile', render(SummaryTile, { label: AGENT_TEXT, value: 3 }), `<div class="summary-tile"><span>${ESCAPED}</span><strong>3</strong></div>`],
    ['SummaryPill', render(SummaryPill, { label: 'open', value: '1,204' }), '<div class="summary-pill"><span>open</span><strong>1,204</strong></div>'],
    ['SectionTitle', render(SectionTitle, { title: 'Lanes', detail: AGENT_TEXT }), `<div class="section-title"><h2>Lanes</h2><span>${ESCAPED}</span></div>`],
    ['SectionTitle without detail', render(SectionTitle, { title: 'Lanes' }), '<div class="section-title"><h2>Lanes</h2></div>'],
    ['FieldRow', render(FieldRow, { label: 'turns', value: AGENT_TEXT }), `<dt>turns</dt><dd>${ESCAPED}</dd>`],
  ])('%s renders agent text as text', (_name, markup, expected) => {
    expect(markup).toBe(expected);
  });
});
