// Builds the page (as shipped, and with stand-in panels), serves both, and runs every page test
// in Chromium. The last line reads "N passed, N failed".
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import airlockTests from './airlock.mjs';
import bandsTests from './bands.mjs';
import bridgeTests from './bridge.mjs';
import digestTests from './digest.mjs';
import dockTests from './dock.mjs';
import eventsTests from './events.mjs';
import fitTests from './fit.mjs';
import frameTests from './frame.mjs';
import hangarTests from './hangar.mjs';
import { buildPage, launchBrowser, runTests, serve, shellPolicy } from './harness.mjs';
import stateTests from './state.mjs';
import styleTests from './styles.mjs';
import terminalTests from './terminal.mjs';
import updateTests from './update.mjs';

const work = await mkdtemp(join(tmpdir(), 'quarnel-page-'));
const closers = [];
let result = { passed: 0, failed: 1 };
try {
  const policy = await shellPolicy();
  await buildPage(join(work, 'product'));
  await buildPage(join(work, 'fixture'), { fixture: true });
  const product = await serve(join(work, 'product'), policy);
  closers.push(product.close);
  const fixture = await serve(join(work, 'fixture'), policy);
  closers.push(fixture.close);
  const browser = await launchBrowser();
  closers.push(() => browser.close());

  const env = { browser, productUrl: product.url, fixtureUrl: fixture.url };
  // An argument picks the tests whose names contain it.
  const only = process.argv[2] ?? '';
  const tests = [...frameTests(env), ...airlockTests(env), ...updateTests(env), ...styleTests(env), ...dockTests(env), ...stateTests(env),
    ...hangarTests(env), ...eventsTests(env), ...bridgeTests(env), ...bandsTests(env), ...digestTests(env), ...terminalTests(env), ...fitTests(env)];
  result = await runTests(tests.filter(([name]) => name.includes(only)));
} catch (error) {
  console.log(`page tests could not run: ${error?.stack ?? error}`);
} finally {
  for (const close of closers.reverse()) await close().catch(() => {});
  await rm(work, { recursive: true, force: true });
}
console.log(`${result.passed} passed, ${result.failed} failed`);
process.exit(result.failed ? 1 : 0);
