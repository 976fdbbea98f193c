// Defensive reading of back-end JSON. Every value the agents or the back end wrote is looked up
// through these: a missing key, a value of the wrong type or a path through a non-object all
// come back as "missing" instead of throwing, so a view can fall back to its placeholder.

export type JsonKey = string | number;
export type JsonPath = readonly JsonKey[];

// Arrays count as objects: they accept index keys along a path.
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

const hasOwn = (target: object, key: JsonKey): boolean => Object.prototype.hasOwnProperty.call(target, key);

// Only own properties are followed, so a key such as "constructor" or "__proto__" in a path
// finds nothing on a document that does not hold it.
export function valueAt(value: unknown, path: JsonPath): unknown {
  let current = value;
  for (const key of path) {
    if (!isObject(current) || !hasOwn(current, key)) return undefined;
    current = (current as Record<JsonKey, unknown>)[key];
  }
  return current;
}

export function trimmedText(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

export function textAt(value: unknown, path: JsonPath): string | null {
  return trimmedText(valueAt(value, path));
}

export function numberAt(value: unknown, path: JsonPath): number | null {
  const found = valueAt(value, path);
  return typeof found === 'number' && Number.isFinite(found) ? found : null;
}

export function firstText(value: unknown, paths: readonly JsonPath[]): string | null {
  for (const path of paths) {
    const text = textAt(value, path);
    if (text !== null) return text;
  }
  return null;
}

export function firstNumber(value: unknown, paths: readonly JsonPath[]): number | null {
  for (const path of paths) {
    const number = numberAt(value, path);
    if (number !== null) return number;
  }
  return null;
}

export function anyTrue(value: unknown, paths: readonly JsonPath[]): boolean {
  return paths.some((path) => valueAt(value, path) === true);
}

// The first key whose value is neither null nor missing; the caller decides what the value is
// worth, so a present value of the wrong type still ends the search.
export function firstPresent(value: unknown, keys: readonly string[]): unknown {
  for (const key of keys) {
    const found = valueAt(value, [key]);
    if (found !== null && found !== undefined) return found;
  }
  return undefined;
}
