// A card's tier: the provisional one its events support, replaced by the main line's report
// when the back end gives one. Every report runs a program on the back end, so a badge asks
// once per mount and main line, never on a re-render.
import type { DeskClient } from '../../lib/client';
import { useCommandAnswer, type CommandAnswer } from '../../lib/answer';
import { authoritativeTierOf, unresolvedTierOf, type TierInfo } from '../../lib/tasks';

export type TierClient = Pick<DeskClient, 'mainlineTier'>;

export const PIP_COUNT = 6;

// The record shown for the badge's current answer; the hint stands in while none has come.
export function shownTier(hint: TierInfo, answer: CommandAnswer): TierInfo {
  if (answer.state === 'failed') return unresolvedTierOf(answer.message);
  if (answer.state !== 'answered') return hint;
  return answer.value === null || answer.value === undefined ? unresolvedTierOf('empty tier report') : authoritativeTierOf(answer.value);
}

export function pipGlyphs(info: TierInfo): string {
  const unresolved = info.tier === 'UNRESOLVED';
  const filled = unresolved ? 0 : info.pips;
  let glyphs = '';
  for (let i = 0; i < PIP_COUNT; i++) glyphs += i < filled ? '●' : unresolved ? '◌' : '○';
  return glyphs;
}

export function tierLabel(info: TierInfo): string {
  return info.source === 'hint' ? `~${info.tier}` : info.tier;
}

export function tierTooltip(info: TierInfo): string {
  return [info.tooltip, ...info.missingConditions.map((condition) => `missing: ${condition}`)].join('\n');
}

const askTier = (client: TierClient, mainLineId: string) => client.mainlineTier(mainLineId);

export function TierBadgeView({ info }: { info: TierInfo }) {
  return (
    <span className="tier-badge" data-source={info.source} data-tier={info.tier} title={tierTooltip(info)}>
      <span className="pips" aria-hidden="true">
        {pipGlyphs(info)}
      </span>
      <span>{tierLabel(info)}</span>
    </span>
  );
}

export function TierBadge({ client, hint, mainLineId }: { client: TierClient; hint: TierInfo; mainLineId?: string | null }) {
  const answer = useCommandAnswer(client, mainLineId || null, askTier);
  return <TierBadgeView info={shownTier(hint, answer)} />;
}
