// Merges two lists that are each in `compare` order into one; on a tie the first list's item
// comes first. Lists kept in order batch by batch take their changed items back this way.
export function mergeOrdered<T>(first: readonly T[], second: readonly T[], compare: (a: T, b: T) => number): T[] {
  const merged: T[] = [];
  let i = 0;
  let j = 0;
  while (i < first.length && j < second.length) merged.push(compare(first[i], second[j]) <= 0 ? first[i++] : second[j++]);
  while (i < first.length) merged.push(first[i++]);
  while (j < second.length) merged.push(second[j++]);
  return merged;
}
