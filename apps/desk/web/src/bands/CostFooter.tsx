// The cost truth of the current snapshot: the eight-hour spend and burn rate, the day's and the
// week's budget, one chip per provider and the aggregate cost health. A pure view of the
// snapshot and the store status.
import { formatCount, formatUsd } from '../lib/format';
import { costCaveat, freshness, type StoreStatus } from '../lib/freshness';
import { numberAt } from '../lib/json';
import { snapshotDoc } from '../lib/snapshot';
import {
  anomalyLine,
  barPercent,
  budgetModel,
  COST_WINDOW_HOURS,
  costAnomalyText,
  costHealthLabel,
  notTrackedCount,
  providerCostRows,
  type CostMeter as CostMeterModel,
  type CostSurface,
} from './cost';

const bool = (value: boolean): string => (value ? 'true' : 'false');

function Ticker({ label, strong, emphasis }: { label?: string; strong: string; emphasis: string }) {
  return (
    <div className="cost-ticker" role={label ? 'group' : undefined} aria-label={label}>
      <span>Cost truth</span>
      <strong>{strong}</strong>
      <em>{emphasis}</em>
    </div>
  );
}

function CostMeter({ meter }: { meter: CostMeterModel }) {
  const bar = barPercent(meter);
  return (
    <div className="cost-budget-meter" data-missing-cap={bool(meter.capUsd === null)}>
      <div>
        <span>{meter.label}</span>
        <strong>{formatUsd(meter.valueUsd)}</strong>
      </div>
      <div
        className="cost-budget-track"
        role="meter"
        aria-label={`${meter.label} cost budget`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={bar}
      >
        {/* The bar's length is the one size a view sets itself. */}
        <span style={{ width: `${bar}%` }} />
      </div>
      <span>{meter.capLabel}</span>
    </div>
  );
}

function ProviderCostChip({ name, window }: { name: string; window: Record<string, unknown> }) {
  const source = typeof window.source === 'string' ? window.source : undefined;
  const input = numberAt(window, ['input_tokens']);
  const output = numberAt(window, ['output_tokens']);
  const tokens = formatCount(input === null || output === null ? null : input + output);
  return (
    <div className="provider-cost-chip" data-source={source}>
      <span>{name}</span>
      <strong>{formatUsd(window.cost_usd)}</strong>
      <em>
        {source === 'not_tracked' ? 'NotTracked' : 'Live'} · {tokens} tok
      </em>
    </div>
  );
}

interface AnomalyProps {
  cost: CostSurface;
  notTracked: number;
  caveat: string | null;
}

function CostAnomalyRow({ cost, notTracked, caveat }: AnomalyProps) {
  const label = costHealthLabel(cost.aggregate_health);
  const line = anomalyLine(costAnomalyText(cost, notTracked), caveat);
  return (
    <div className="cost-anomaly-row" data-health={cost.aggregate_health} data-stale={bool(caveat !== null)}>
      {label !== null && <strong>{label}</strong>}
      {line !== '' && <span>{line}</span>}
    </div>
  );
}

export function CostFooter({ snapshot, status }: { snapshot: unknown; status: StoreStatus }) {
  const doc = snapshotDoc(snapshot);
  const { cost } = doc;
  if (cost === null) {
    const loading = status === 'loading';
    return (
      <footer className="cost-panel" data-health={loading ? 'loading' : 'unavailable'}>
        {loading ? (
          <Ticker strong="loading cost summary" emphasis="snapshot.cost" />
        ) : (
          <Ticker strong="snapshot.cost unavailable" emphasis="no cost surface rendered from legacy extended fields" />
        )}
      </footer>
    );
  }
  const caveat = costCaveat(freshness(doc.staleSeconds, doc.managerAlive));
  const { today, week } = budgetModel(snapshot, cost);
  const rows = providerCostRows(cost);
  return (
    <footer className="cost-panel" data-health={cost.aggregate_health} data-stale={bool(caveat !== null)}>
      <Ticker
        label="Cost burn rate"
        strong={`${formatUsd(cost.cost_8h_usd)} / ${COST_WINDOW_HOURS}h`}
        emphasis={`${formatUsd(cost.cost_30m_usd * 2)} / h burn`}
      />
      <div className="cost-budget-stack" role="group" aria-label="Cost budget bars">
        <CostMeter meter={today} />
        <CostMeter meter={week} />
      </div>
      <div className="provider-strip" role="group" aria-label="Per-provider cost strip">
        {rows.map(([name, window]) => (
          <ProviderCostChip key={name} name={name} window={window} />
        ))}
      </div>
      <CostAnomalyRow cost={cost} notTracked={notTrackedCount(rows)} caveat={caveat} />
    </footer>
  );
}
