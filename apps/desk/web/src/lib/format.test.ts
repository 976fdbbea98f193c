import { describe, expect, it } from 'vitest';
import {
  describeValue,
  formatAge,
  formatCount,
  formatEpochSeconds,
  formatHM,
  formatPercent,
  formatSeconds,
  formatUsd,
  summarizePayload,
} from './format';

describe('time texts', () => {
  it.each([
    [0, '0s'],
    [-5, '0s'],
    [59, '59s'],
    [59.9, '59s'],
    [60, '1m'],
    [3_599, '59m'],
    [3_600, '1h'],
    [7_199, '1h'],
    [86_399, '23h'],
    [86_400, '1d'],
    [200_000, '2d'],
    [Number.NaN, '-'],
  ])('formatAge(%s) is %s', (seconds, text) => {
    expect(formatAge(seconds)).toBe(text);
  });

  it.each([
    [0, '0m'],
    [-60, '0m'],
    [59, '0m'],
    [60, '1m'],
    [3_599, '59m'],
    [3_600, '1h'],
    [3_660, '1h1m'],
    [4_000, '1h6m'],
    [90_000, '25h'],
    [Number.NaN, '-'],
  ])('formatHM(%s) is %s', (seconds, text) => {
    expect(formatHM(seconds)).toBe(text);
  });
});

describe('value formatters', () => {
  it.each([
    ['formatUsd', formatUsd, 10, '$10.00'],
    ['formatUsd', formatUsd, 9.99999, '$10.0000'],
    ['formatUsd', formatUsd, 12.345, '$12.35'],
    ['formatUsd', formatUsd, 0.042, '$0.0420'],
    ['formatUsd', formatUsd, 0, '$0.0000'],
    ['formatUsd', formatUsd, -1.5, '$-1.5000'],
    ['formatUsd', formatUsd, undefined, '$-.----'],
    ['formatUsd', formatUsd, '12', '$-.----'],
    ['formatUsd', formatUsd, Number.POSITIVE_INFINITY, '$-.----'],
    ['formatCount', formatCount, 1234567, '1,234,567'],
    ['formatCount', formatCount, 1234.56789, '1,234.568'],
    ['formatCount', formatCount, '1234', '-'],
    ['formatCount', formatCount, null, '-'],
    ['formatPercent', formatPercent, 42.5, '43%'],
    ['formatPercent', formatPercent, -0.4, '0%'],
    ['formatPercent', formatPercent, -2.5, '-2%'],
    ['formatPercent', formatPercent, Number.NaN, '-'],
    ['formatSeconds', formatSeconds, 12.5, '12.5s'],
    ['formatSeconds', formatSeconds, 0.1 + 0.2, '0.30000000000000004s'],
    ['formatSeconds', formatSeconds, 900, '900s'],
    ['formatSeconds', formatSeconds, undefined, '-'],
    ['formatEpochSeconds', formatEpochSeconds, 0, '-'],
    ['formatEpochSeconds', formatEpochSeconds, -1, '-'],
    ['formatEpochSeconds', formatEpochSeconds, 1e300, '-'],
    ['formatEpochSeconds', formatEpochSeconds, '1700000000', '-'],
  ])('%s(%s) is %s', (_name, format, value, text) => {
    expect(format(value)).toBe(text);
  });

  it('formatEpochSeconds shows a positive Unix second as the local date and time', () => {
    expect(formatEpochSeconds(1_700_000_000)).toBe(new Date(1_700_000_000_000).toLocaleString());
  });
});

describe('describeValue', () => {
  it.each([
    ['null', null, '-'],
    ['missing', undefined, '-'],
    ['an empty text', '', '-'],
    ['a text, unchanged', '  padded ', '  padded '],
    ['a number', 1.5, '1.5'],
    ['zero', 0, '0'],
    ['a boolean', false, 'false'],
    ['an array', [1, 2, 3], '3 items'],
    ['an empty array', [], '0 items'],
    ['an object', { a: 1, b: null }, '2 fields'],
  ])('%s', (_name, value, text) => {
    expect(describeValue(value)).toBe(text);
  });
});

describe('summarizePayload', () => {
  it.each([
    ['id, kind and title', { title: 'Fix it', kind: 'claimed', id: 'T-1' }, 'T-1 / claimed / Fix it'],
    ['later alternatives when earlier keys are absent', { event_id: 'E-2', status: 'open', action: 'retry' }, 'E-2 / open / retry'],
    ['the first present key wins even when it describes as "-"', { id: '', task_id: 'T-3', kind: 'x' }, 'x'],
    ['a null key counts as absent', { id: null, taskId: 'T-4' }, 'T-4'],
    ['values of other types are described', { id: 7, kind: { a: 1 }, title: [1, 2] }, '7 / 1 fields / 2 items'],
    ['nothing to summarise', { other: 1 }, 'payload'],
    ['an array', [1, 2], 'payload'],
    ['a text', 'plain', 'plain'],
    ['null', null, '-'],
  ])('%s', (_name, payload, text) => {
    expect(summarizePayload(payload)).toBe(text);
  });
});
