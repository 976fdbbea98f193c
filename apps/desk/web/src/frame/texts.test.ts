import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { DeskClient } from '../lib/client';
import { INITIAL_DIGEST } from './digest';
import { chordTarget, panelLabel } from './panels';
import { PanelSwitch } from './PanelSwitch';
import { plugins } from './plugins';
import { formatEpochSeconds } from '../lib/format';
import { attentionChipLabel, attentionChipText, clockTooltip, formatDurationWords, formatTimeOfDay } from './texts';

describe('formatDurationWords', () => {
  it.each([
    [0, '0 minutes'],
    [59, '0 minutes'],
    [60, '1 minute'],
    [3_600, '1 hour'],
    [3_660, '1 hour 1 minute'],
    [4_000, '1 hour 6 minutes'],
    [7_320, '2 hours 2 minutes'],
    [-30, '0 minutes'],
  ])('%d s reads %s', (seconds, words) => {
    expect(formatDurationWords(seconds)).toBe(words);
  });
});

describe('work attention texts', () => {
  it.each([
    ['blocked only', { stalled: 0, blocked: 3, oldestStuckSec: null }, false, '3 blocked', 'Work attention: 3 blocked. Activate to view Lanes.'],
    // Without a stalled card an age is never shown, and a stall without a known age shows none.
    ['an age without stalls', { stalled: 0, blocked: 1, oldestStuckSec: 500 }, false, '1 blocked', 'Work attention: 1 blocked. Activate to view Lanes.'],
    ['a stall of unknown age', { stalled: 1, blocked: 0, oldestStuckSec: null }, false, '1 stalled', 'Work attention: 1 stalled. Activate to view Lanes.'],
    [
      'a stale window',
      { stalled: 1, blocked: 0, oldestStuckSec: 59 },
      true,
      '1 stalled · oldest 0m · (stale window)',
      'Work attention: 1 stalled, oldest stuck 0 minutes. Activate to view Lanes. These counts are from a stale snapshot and may be out of date.',
    ],
  ])('%s', (_what, counts, degraded, text, label) => {
    expect(attentionChipText(counts, degraded)).toBe(text);
    expect(attentionChipLabel(counts, degraded)).toBe(label);
  });
});

describe('formatTimeOfDay', () => {
  // Morning, evening, midnight and noon: a fixed 24-hour form differs from the locale's in one of them.
  it.each([
    [2026, 11, 16, 9, 5, 7],
    [2026, 11, 16, 21, 41, 34],
    [2026, 0, 1, 0, 0, 0],
    [2026, 5, 30, 12, 30, 59],
  ])('reads as the time in the locale date text of %i-%i-%i %i:%i:%i', (...parts) => {
    const [y, mo, d, h, mi, s] = parts;
    const date = new Date(y, mo, d, h, mi, s);
    const dateText = formatEpochSeconds(date.getTime() / 1000);
    expect(dateText.endsWith(formatTimeOfDay(date))).toBe(true);
    expect(formatTimeOfDay(date)).toMatch(/\d{1,2}\D\d{2}\D\d{2}/);
  });

  it('shows the placeholder without a date or with an invalid one', () => {
    expect([formatTimeOfDay(null), formatTimeOfDay(undefined), formatTimeOfDay(new Date(Number.NaN))]).toEqual(['--:--:--', '--:--:--', '--:--:--']);
  });
});

describe('clockTooltip', () => {
  it.each([
    ['dead', null, 'receive clock, not data freshness — snapshot age unknown (manager dead)'],
    ['dead', 12, 'receive clock, not data freshness — snapshot age 12s (manager dead)'],
    ['fresh', 12, 'client receive time (poll clock)'],
    ['unknown', null, 'client receive time (poll clock)'],
  ] as const)('%s, %s s', (freshness, staleSeconds, text) => {
    expect(clockTooltip(freshness, staleSeconds)).toBe(text);
  });
});

describe('panel keys', () => {
  it('names an unknown key by itself and finds chords by their last letter only', () => {
    expect(panelLabel('lanes')).toBe('Dock');
    expect(panelLabel('nope')).toBe('nope');
    expect(chordTarget('l')).toBe('lanes');
    expect(chordTarget('g')).toBeNull();
    expect(chordTarget('')).toBeNull();
    expect(chordTarget('g d')).toBeNull();
  });
});

describe('PanelSwitch', () => {
  // Each case starts from an empty table, whatever the page plugs in.
  const shipped = plugins.panels;
  beforeEach(() => {
    plugins.panels = {};
  });
  afterEach(() => {
    plugins.panels = shipped;
  });

  const render = (activePanel: string) =>
    renderToStaticMarkup(
      createElement(PanelSwitch, {
        activePanel,
        client: new DeskClient(),
        digestState: INITIAL_DIGEST,
        error: null,
        onRefreshDigest: async () => {},
        snapshot: { header: { done: 1 } },
        status: 'live',
      }),
    );

  it('shows the Bridge panel for any key it does not know, and nothing for a panel not plugged in', () => {
    expect(render('nope')).toBe('');
    plugins.panels.dashboard = ({ snapshot }) => createElement('p', null, JSON.stringify(snapshot));
    expect(render('nope')).toBe('<p>{&quot;header&quot;:{&quot;done&quot;:1}}</p>');
    expect(render('dashboard')).toBe(render('nope'));
    expect(render('digest')).toBe('');
  });
});
