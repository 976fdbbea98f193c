// The pieces the window frame mounts but does not own: the seven panels, the backend-health
// strip, the cost footer and the Dock's lane builder. Each is plugged in here by its own
// module; the frame treats one that is not plugged in as absent (no panel, no strip, no lanes).
import type { ComponentType } from 'react';
import { BackendHealthStrip } from '../bands/BackendHealthStrip';
import { CostFooter } from '../bands/CostFooter';
import type { DeskClient } from '../lib/client';
import type { AttentionLane, StoreStatus } from '../lib/freshness';
import type { LiveState } from '../lib/store';
import { buildLanes } from '../lib/tasks';
import { BridgePanel } from '../panels/bridge/BridgePanel';
import { DigestPanel } from '../panels/digest/DigestPanel';
import { LanesPanel } from '../panels/dock/LanesPanel';
import { EventStreamPanel } from '../panels/events/EventStreamPanel';
import { AgentRosterPanel } from '../panels/hangar/AgentRosterPanel';
import { StateInspectorPanel } from '../panels/state/StateInspectorPanel';
import { TerminalPanel } from '../panels/terminal/TerminalPanel';
import type { DigestLoader, DigestState } from './digest';

export interface PanelViews {
  dashboard?: ComponentType<{ snapshot: unknown }>;
  digest?: ComponentType<{ digestState: DigestState; onRefreshDigest: DigestLoader; snapshot: unknown }>;
  lanes?: ComponentType<{ client: DeskClient; error: string | null; snapshot: unknown; status: StoreStatus }>;
  agents?: ComponentType;
  events?: ComponentType<{ status: StoreStatus }>;
  state?: ComponentType<{ client: DeskClient; snapshot: unknown; status: StoreStatus }>;
  terminal?: ComponentType;
}

export interface FramePlugins {
  panels: PanelViews;
  BackendHealthStrip?: ComponentType<{ client: DeskClient }>;
  CostFooter?: ComponentType<{ snapshot: unknown; status: StoreStatus }>;
  buildLanes?: (
    snapshot: unknown,
    taskDeltas: LiveState['taskDeltas'],
    eventsByTask: LiveState['eventsByTask'],
  ) => readonly AttentionLane[];
}

export const plugins: FramePlugins = {
  panels: {
    dashboard: BridgePanel,
    digest: DigestPanel,
    lanes: LanesPanel,
    agents: AgentRosterPanel,
    events: EventStreamPanel,
    state: StateInspectorPanel,
    terminal: TerminalPanel,
  },
  BackendHealthStrip,
  CostFooter,
  buildLanes,
};
