import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { FlushCommits } from './bench/FlushCommits';
import { runStartupUpdateCheck } from './update';
// The terminal widget's own rules come first, so the page's stylesheet can adjust them.
import '@xterm/xterm/css/xterm.css';
import './index.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
    {__QUARNEL_BENCH__ && <FlushCommits />}
  </StrictMode>,
);
void runStartupUpdateCheck();
