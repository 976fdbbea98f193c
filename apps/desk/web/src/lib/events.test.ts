import { describe, expect, it } from 'vitest';
import { eventShortName, loadMode, taskIdOf } from './events';

describe('taskIdOf', () => {
  it.each([
    ['task_id first', { task_id: 'T-1', taskId: 'T-2', id: 'T-3' }, 'T-1'],
    ['taskId before id', { taskId: 'T-2', id: 'T-3' }, 'T-2'],
    ['id alone', { id: ' T-3 ' }, 'T-3'],
    ['a numeric task_id decides its level', { task_id: 7, id: 'T-3' }, null],
    ['a blank task_id decides its level', { task_id: '  ', id: 'T-3' }, null],
    ['a null task_id counts as absent', { task_id: null, id: 'T-3' }, 'T-3'],
    ['detail when the payload has no id', { kind: 'x', detail: { taskId: '  T-5  ' } }, 'T-5'],
    ['detail when the payload id is unusable', { task_id: 7, detail: { id: 'T-6' } }, 'T-6'],
    ['the payload before its detail', { id: 'T-7', detail: { task_id: 'T-8' } }, 'T-7'],
    ['detail that is not an object', { detail: 'T-9' }, null],
    ['detail that holds nothing usable', { detail: { task_id: 9 } }, null],
    ['an array', ['T-1'], null],
    ['a text', 'T-1', null],
    ['null', null, null],
  ])('%s', (_name, payload, id) => {
    expect(taskIdOf(payload)).toBe(id);
  });
});

describe('loadMode', () => {
  it.each([
    [0, 'full'],
    [9, 'full'],
    [10, 'grouped'],
    [29, 'grouped'],
    [30, 'headers'],
    [59, 'headers'],
    [60, 'sampled'],
    [10_000, 'sampled'],
  ])('%s a second is %s', (perSecond, mode) => {
    expect(loadMode(perSecond)).toBe(mode);
  });
});

it('eventShortName drops the first "qn://" only', () => {
  expect(eventShortName('qn://bus-event')).toBe('bus-event');
  expect(eventShortName('qn://qn://x')).toBe('qn://x');
  expect(eventShortName('qn:snapshot-refresh')).toBe('qn:snapshot-refresh');
});
