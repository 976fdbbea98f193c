import { describe, expect, it } from 'vitest';
import {
  chipTooltip,
  failedReadNote,
  healthSummaryOf,
  readHealthReport,
  showsWord,
  type BackendHealth,
  type HealthReport,
} from './health';

const row = (backend: string, state: BackendHealth['state'], extra: Partial<BackendHealth> = {}): BackendHealth => ({
  backend,
  state,
  detail: '',
  source: 'api-probe',
  probed: true,
  ...extra,
});

const report = (backends: BackendHealth[], probeError: string | null = null): HealthReport => ({
  backends,
  probeError,
});

describe('readHealthReport', () => {
  it('keeps the rows of an answer in its order', () => {
    const answer = {
      backends: [
        { backend: 'claude', state: 'healthy', detail: 'OK', source: 'api-probe', probed: true },
        { backend: 'deepseek', state: 'disabled_by_policy', detail: 'target-only', source: 'policy', probed: false },
      ],
      probeError: null,
    };
    expect(readHealthReport(answer)).toEqual({
      backends: [
        { backend: 'claude', state: 'healthy', detail: 'OK', source: 'api-probe', probed: true },
        { backend: 'deepseek', state: 'disabled_by_policy', detail: 'target-only', source: 'policy', probed: false },
      ],
      probeError: null,
    });
  });

  it.each([
    ['null', null],
    ['a number', 42],
    ['a text', 'backends'],
    ['an array', [{ backend: 'claude' }]],
    ['backends that is not a list', { backends: { claude: 'healthy' } }],
    ['backends with no object in it', { backends: [null, 3, 'claude', [1]] }],
  ])('an answer that is %s has no rows', (_what, answer) => {
    expect(readHealthReport(answer).backends).toEqual([]);
  });

  it('reads a mistyped row with placeholders, an unknown state as unknown, and probed only when exactly true', () => {
    const [weird] = readHealthReport({
      backends: [{ backend: 7, state: 'exploded', detail: ['x'], source: '', probed: 'true' }],
    }).backends;
    expect(weird).toEqual({ backend: '-', state: 'unknown', detail: '', source: '-', probed: false });
  });

  it.each([
    ['a text', 'probe-api-keys exited 3: no key', 'probe-api-keys exited 3: no key'],
    ['blank', '  ', null],
    ['not a text', { message: 'x' }, null],
    ['missing', undefined, null],
  ])('a probe error that is %s', (_what, probeError, expected) => {
    expect(readHealthReport({ backends: [], probeError }).probeError).toBe(expected);
  });
});

describe('healthSummaryOf', () => {
  it.each([
    ['all healthy and probed', report([row('claude', 'healthy'), row('codex', 'healthy')]), false, 'all healthy', 0],
    [
      'one healthy row not probed',
      report([row('claude', 'healthy'), row('codex', 'healthy', { probed: false, source: 'activity' })]),
      false,
      'all healthy (1 by policy/activity — unprobed)',
      1,
    ],
    [
      'a disabled row is not counted as unprobed',
      report([row('claude', 'healthy'), row('deepseek', 'disabled_by_policy', { probed: false })]),
      false,
      'all healthy',
      0,
    ],
    ['one degraded row', report([row('claude', 'healthy'), row('codex', 'degraded')]), true, '1 needs attention', 0],
    [
      'an unreachable and an unknown row',
      report([row('glm', 'unreachable'), row('kimi', 'unknown')]),
      true,
      '2 need attention',
      0,
    ],
    [
      'a probe error alone',
      report([row('claude', 'healthy')], 'probe-api-keys spawn failed: x'),
      true,
      '0 need attention',
      0,
    ],
  ])('%s', (_what, r, loud, text, unprobed) => {
    expect(healthSummaryOf(r)).toMatchObject({ loud, text, unprobed });
  });
});

describe('chips', () => {
  it.each([
    [row('claude', 'healthy'), false, false],
    [row('claude', 'healthy'), true, true],
    [row('deepseek', 'disabled_by_policy'), false, true],
    [row('codex', 'degraded'), false, true],
    [row('glm', 'unreachable'), false, true],
    [row('kimi', 'unknown'), false, true],
  ])('%o on a strip loud %s shows its word: %s', (r, loud, shown) => {
    expect(showsWord(r, loud)).toBe(shown);
  });

  it.each([
    [row('claude', 'healthy', { detail: 'OK: fine' }), 'claude: healthy — OK: fine (live probe)'],
    [row('codex', 'healthy', { detail: '  ', probed: false, source: 'activity' }), 'codex: healthy (activity)'],
    [
      row('deepseek', 'disabled_by_policy', { detail: 'target-only policy', probed: false, source: 'policy' }),
      'deepseek: disabled — target-only policy (policy)',
    ],
    [row('kimi', 'unknown', { probed: false, source: 'none' }), 'kimi: unknown (none)'],
  ])('tooltip of %o', (r, expected) => {
    expect(chipTooltip(r)).toBe(expected);
  });

  it('a failed read says why, or ends with a full stop', () => {
    expect(failedReadNote('Command qn_backend_health not found')).toBe(
      "Couldn't read backend health: Command qn_backend_health not found",
    );
    expect(failedReadNote(null)).toBe("Couldn't read backend health.");
    expect(failedReadNote('')).toBe("Couldn't read backend health.");
  });
});
