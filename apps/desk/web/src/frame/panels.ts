// The window's panels in navigation order, and the keys that reach them.

export const PANELS = [
  { key: 'dashboard', chord: 'g d', icon: '▣', label: 'Bridge' },
  { key: 'digest', chord: 'g a', icon: '◷', label: 'Digest' },
  { key: 'lanes', chord: 'g l', icon: '▤', label: 'Dock' },
  { key: 'agents', chord: 'g r', icon: 'A', label: 'Hangar' },
  { key: 'events', chord: 'g e', icon: '↯', label: 'Events' },
  { key: 'state', chord: 'g s', icon: '◇', label: 'State' },
  { key: 'terminal', chord: 'g c', icon: '⌁', label: 'Terminal' },
] as const;

export type PanelKey = (typeof PANELS)[number]['key'];

export const LEADER_TIMEOUT_MS = 1_400;

// The navigation label, or the key itself for a key the table does not know.
export function panelLabel(key: string): string {
  return PANELS.find((panel) => panel.key === key)?.label ?? key;
}

// The panel whose chord the key completes once the leader is armed.
export function chordTarget(key: string): PanelKey | null {
  return PANELS.find((panel) => panel.chord.endsWith(` ${key}`))?.key ?? null;
}

// Text fields keep their keys: a "g" typed into one must not arm the leader.
export function isEditableTarget(target: EventTarget | null): boolean {
  if (typeof Element === 'undefined' || !(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  const tag = target.tagName.toLowerCase();
  return tag === 'input' || tag === 'textarea' || tag === 'select';
}
