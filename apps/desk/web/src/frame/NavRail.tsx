// The rail of panel buttons, in table order.
import { PANELS, type PanelKey } from './panels';

export function NavRail({ activePanel, onPanelChange }: { activePanel: string; onPanelChange: (key: PanelKey) => void }) {
  return (
    <nav className="nav-rail" aria-label="Main panels">
      {PANELS.map((panel) => (
        <button
          key={panel.key}
          type="button"
          className="nav-item"
          data-active={String(panel.key === activePanel)}
          title={`${panel.label} (${panel.chord})`}
          onClick={() => onPanelChange(panel.key)}
        >
          <span className="nav-icon" aria-hidden="true">
            {panel.icon}
          </span>
          <span>{panel.label}</span>
          <kbd>{panel.chord}</kbd>
        </button>
      ))}
    </nav>
  );
}
