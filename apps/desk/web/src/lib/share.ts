// Successive snapshot documents differ in a few values. Laying each new document over the one
// before makes every part that did not change the very value of the document before, so the
// snapshots the event queue retains cost only what changed in each, and views that compare by
// identity see unchanged parts as unchanged.

type Json = unknown;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function sameKeys(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const ak = Object.keys(a);
  const bk = Object.keys(b);
  if (ak.length !== bk.length) return false;
  for (let i = 0; i < ak.length; i++) if (ak[i] !== bk[i]) return false;
  return true;
}

// Answers `next` with each of its parts that equals the part at the same place in `before`
// (key order included) replaced by that part; `before` itself when the two are equal. `next`
// must be a document parsed for this call alone: its containers are changed in place, and
// nothing else may hold them.
export function shareUnchanged(before: Json, next: Json): Json {
  if (before === next) return before;
  if (Array.isArray(before) && Array.isArray(next)) {
    let same = before.length === next.length;
    for (let i = 0; i < next.length; i++) {
      if (i >= before.length) break;
      const part = shareUnchanged(before[i], next[i]);
      next[i] = part;
      if (part !== before[i]) same = false;
    }
    return same ? before : next;
  }
  if (isPlainObject(before) && isPlainObject(next)) {
    let same = sameKeys(before, next);
    for (const key of Object.keys(next)) {
      if (!Object.prototype.hasOwnProperty.call(before, key)) {
        same = false;
        continue;
      }
      const part = shareUnchanged(before[key], next[key]);
      // An own "__proto__" key of parsed JSON is a plain property, set as one.
      if (key === '__proto__') Object.defineProperty(next, key, { value: part, writable: true, enumerable: true, configurable: true });
      else next[key] = part;
      if (part !== before[key]) same = false;
    }
    return same ? before : next;
  }
  return next;
}
