import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { LiveEvent } from '../../lib/events';
import { buildDispatchCard, buildLanes, tierHintOf, type Lane, type TierInfo } from '../../lib/tasks';
import type { StoreStatus } from '../../lib/freshness';
import { LanesView } from './LanesPanel';
import { pipGlyphs, shownTier, tierLabel, tierTooltip, TierBadgeView, type TierClient } from './TierBadge';
import { markupText as text } from '../../testing/markup';

const never: TierClient = { mainlineTier: () => new Promise(() => {}) };
const bus = (payload: unknown): LiveEvent => ({ name: 'qn://bus-event', payload, receivedAtMs: 0, source: 'local' });
const pass = (by: string) => bus({ kind: 'task_finalized_review', verdict: 'pass', by });
const hint: TierInfo = tierHintOf('done', 0, [pass('C2_Code_Reviewer_1')], true, true);


describe('the tier badge record', () => {
  it.each([
    ['no answer yet', { state: 'pending' }, ['~L1_PASS', 'hint', '●●○○○○']],
    ['no main line', { state: 'idle' }, ['~L1_PASS', 'hint', '●●○○○○']],
    ['a full gate report', { state: 'answered', value: { max_allowed_tier: 'FULL_GATE_PASS' } }, ['FULL_GATE_PASS', 'authoritative', '●●●●●○']],
    ['a canonical report', { state: 'answered', value: { max_allowed_tier: 'CANONICAL_VERIFIED' } }, ['CANONICAL_VERIFIED', 'authoritative', '●●●●●●']],
    ['a report with a tilde', { state: 'answered', value: { max_allowed_tier: '~FULL_GATE_PASS' } }, ['UNRESOLVED', 'authoritative', '◌◌◌◌◌◌']],
    ['a report in lower case', { state: 'answered', value: { max_allowed_tier: 'full_gate_pass' } }, ['UNRESOLVED', 'authoritative', '◌◌◌◌◌◌']],
    ['a declared-only report', { state: 'answered', value: { max_allowed_tier: 'DECLARED_ONLY' } }, ['DECLARED_ONLY', 'authoritative', '○○○○○○']],
    ['a null answer', { state: 'answered', value: null }, ['UNRESOLVED', 'unresolved', '◌◌◌◌◌◌']],
    ['a failed request', { state: 'failed', message: 'Command qn_mainline_tier not found' }, ['UNRESOLVED', 'unresolved', '◌◌◌◌◌◌']],
  ] as const)('for %s', (_name, answer, expected) => {
    const info = shownTier(hint, answer);
    expect([tierLabel(info), info.source, pipGlyphs(info)]).toEqual(expected);
  });

  it('names the failure and the missing conditions in the tooltip', () => {
    expect(tierTooltip(shownTier(hint, { state: 'failed', message: 'Command qn_mainline_tier not found' }))).toBe(
      'gate resolver unavailable: Command qn_mainline_tier not found\nmissing: authoritative gate report unavailable',
    );
    expect(tierTooltip(hint)).toBe('provisional — one passing verdict event found\nmissing: second independent reviewer');
    const report = { max_allowed_tier: 'L2_PASS', allowed_tier_explanation: 'two reviewers', missing_conditions: ['gate', 'merge'] };
    expect(tierTooltip(shownTier(hint, { state: 'answered', value: report }))).toBe('two reviewers\nmissing: gate\nmissing: merge');
  });

  it('renders its source, tier and tooltip as attributes, the pips hidden from assistive technology', () => {
    expect(renderToStaticMarkup(createElement(TierBadgeView, { info: hint }))).toBe(
      '<span class="tier-badge" data-source="hint" data-tier="L1_PASS" title="provisional — one passing verdict event found\nmissing: second independent reviewer">' +
        '<span class="pips" aria-hidden="true">●●○○○○</span><span>~L1_PASS</span></span>',
    );
  });
});

const view = (lanes: Lane[], status: StoreStatus = 'live', error: string | null = null) =>
  renderToStaticMarkup(createElement(LanesView, { client: never, error, lanes, status }));

describe('the Dock', () => {
  const lanes = buildLanes(
    {
      agents: [
        { short: 'C11', state_detail: 'claimed', current_task: { task_id: 'T-1', title: 'Stuck', status: 'claimed' } },
        { short: 'C2', backend: 'codex', current_task: { task_id: 'T-2', title: '<b>done</b>', status: 'done', exit_code: 0 } },
      ],
    },
    new Map(),
    new Map([['T-2', [pass('C2_Code_Reviewer_1')]]]),
  );

  it.each([
    ['loading without lanes', [], 'loading', null, 'Lanes Reading lane state...'],
    ['an empty kernel', [], 'live', null, "Lanes 0 active No active dispatches. The kernel is idle. Type a task below when intervention surfaces land."],
    ['an error without lanes', [], 'error', 'snapshot failed', "Lanes stale state retained if available Couldn't read Tessaline lane state from quarnel-core. snapshot failed"],
  ] as const)('shows %s', (_name, shown, status, error, expected) => {
    expect(text(view([...shown], status, error))).toBe(expected);
  });

  it('shows three placeholder columns while loading, and lanes already built instead of them', () => {
    expect(view([], 'loading').match(/class="lane-column skeleton"/g)).toHaveLength(3);
    expect(view(lanes, 'loading')).not.toContain('skeleton');
  });

  it('keeps the lanes under an error, marked stale', () => {
    const html = view(lanes, 'live', 'boom');
    expect(html).toContain('class="panel-error"');
    expect(html).toContain('<div class="lane-grid" data-stale="true">');
    expect(view(lanes)).toContain('<div class="lane-grid" data-stale="false">');
  });

  it('counts the cards and a lane’s stalls', () => {
    const html = view(lanes);
    expect(text(html)).toMatch(/^Lanes 2 cards C11 1 active 1 stall .* C2 1 active ok /);
    expect(html).toContain('<span class="stall-count">1 stall</span>');
  });

  it.each([
    [
      'a verified card',
      buildDispatchCard({ short: 'C2', backend: 'codex' }, { id: 'T-2', status: 'done', exit_code: 0, turns: 7, updated_at: '2025-12-16T10:00:00Z' }, [pass('C2_Code_Reviewer_1')]),
      ['data-liveness="OK_IDLE" data-status="verified"', '<span class="state-chip" data-status="verified">✓ done</span>', '<div class="liveness-banner neutral">OK_IDLE</div>'],
      'T-2 Untitled dispatch ●●○○○○ ~L1_PASS ✓ done C2 codex turns 7 log age - exit 0 OK_IDLE updated 2025-12-16T10:00:00Z 1 task events',
    ],
    [
      'a done card without a verdict',
      buildDispatchCard(null, { id: 'T-3', title: 'Ship', status: 'completed', exit_code: 0 }, []),
      ['data-status="question"', '<span class="state-chip" data-status="question">? done?</span>', '<div class="truth-banner">'],
      'T-3 Ship ●○○○○○ ~RUNTIME_OBSERVED ? done? unassigned backend unknown turns - log age - exit 0 OK_IDLE done? no verdict event in events.jsonl updated unknown 0 task events',
    ],
    [
      'a done card with only a failing verdict',
      buildDispatchCard(null, { id: 'T-4', status: 'done' }, [bus({ kind: 'fix_blocked', verdict: 'fail' })]),
      ['data-status="question"'],
      'T-4 Untitled dispatch ●○○○○○ ~RUNTIME_OBSERVED ? done? unassigned backend unknown turns - log age - exit missing OK_IDLE done? missing exit_code==0 evidence updated unknown 1 task events',
    ],
    [
      'a stalled claim without an activity age',
      buildDispatchCard({ short: 'C11', state_detail: 'claimed' }, { task_id: 'T-1' }, []),
      ['data-liveness="SUSPECT_STALL" data-status="claimed"', '<div class="liveness-banner suspect">'],
      'T-1 Untitled dispatch ●○○○○○ ~RUNTIME_OBSERVED ◐ claimed C11 backend unknown turns - log age - exit missing SUSPECT_STALL claimed, no real log activity for - updated unknown 0 task events',
    ],
    [
      'a live claim',
      buildDispatchCard({ short: 'C11', log_activity_sec: 900 }, { task_id: 'T-5', status: 'working' }, []),
      ['<div class="liveness-banner live">LIVE</div>'],
      'T-5 Untitled dispatch ●○○○○○ ~RUNTIME_OBSERVED ◐ claimed C11 backend unknown turns - log age 900s exit missing LIVE updated unknown 0 task events',
    ],
    [
      'an open card with nothing known',
      buildDispatchCard(null, { id: 'T-6', status: 'open' }, []),
      ['data-tier="DECLARED_ONLY"'],
      'T-6 Untitled dispatch ○○○○○○ ~DECLARED_ONLY ○ open unassigned backend unknown turns - log age - exit missing OK_IDLE updated unknown 0 task events',
    ],
  ])('shows %s', (_name, card, fragments, expected) => {
    const html = view([{ id: card.laneId, cards: [card] }]);
    for (const fragment of fragments) expect(html).toContain(fragment);
    expect(text(html.slice(html.indexOf('<article')))).toBe(expected);
  });

  it('renders agent-written text as text', () => {
    const html = view(lanes);
    expect(html).toContain('<h3>&lt;b&gt;done&lt;/b&gt;</h3>');
    expect(html).not.toContain('<b>');
  });
});
