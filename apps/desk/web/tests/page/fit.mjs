// The window at its own sizes: what the panels show lies in the room between the top bar and
// the strip, lists and drawers scroll inside themselves, and the footer stays inside the window.
import assert from 'node:assert/strict';
import { COSTED } from './bands.mjs';
import { listening, showPanel } from './dock.mjs';
import { pushAt } from './events.mjs';
import { openPage, waitFor, waitForText } from './harness.mjs';
import { ROSTER_SNAPSHOT } from './hangar.mjs';

const SIZES = [
  { width: 1280, height: 820 },
  { width: 1041, height: 820 },
  { width: 960, height: 640 },
];

const SNAPSHOT = { ...ROSTER_SNAPSHOT, header: COSTED.header, cost: COSTED.cost };

// Brings the element's top to the top of the window the way a user scrolls the page (a narrow
// window scrolls as a whole; a wide one does not, and then this changes nothing), and answers
// the part of the window the panels may use: below the main surface's top and the window's, above
// the strip's top and the window's bottom.
async function pageTo(page, selector) {
  return page.evaluate((s) => {
    window.scrollTo(0, window.scrollY + document.querySelector(s).getBoundingClientRect().top);
    const main = document.querySelector('.main-surface').getBoundingClientRect();
    const strip = document.querySelector('.backend-health').getBoundingClientRect();
    return { top: Math.max(0, main.top), bottom: Math.min(window.innerHeight, strip.top) };
  }, selector);
}

const box = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: Math.round(r.top), bottom: Math.round(r.bottom) };
  });

function assertInside(what, rect, room, size) {
  assert.ok(
    rect.top >= room.top - 1 && rect.bottom <= room.bottom + 1,
    `${size.width}x${size.height}: ${what} spans ${rect.top}..${rect.bottom}, the room ${room.top}..${room.bottom}`,
  );
}

const progress = (i) => ['qn://bus-event', { kind: 'task_progress', task_id: `T-${i % 5}`, n: i }];

// Runs check on a fresh page at each size in turn.
async function atSizes(browser, url, sizes, check) {
  for (const size of sizes) {
    const { page, close } = await openPage(browser, url, { viewport: size, answers: { qn_snapshot: { ok: SNAPSHOT } } });
    try {
      await check(page, size);
    } finally {
      await close();
    }
  }
}

export default function fitTests({ browser, productUrl }) {
  return [
    [
      'sized to the window: at 1280x820, 1041x820 and 960x640 the newest event row, and the "new" button once scrolled up, lie above the strip',
      async () => {
        await atSizes(browser, productUrl, SIZES, async (page, size) => {
          await showPanel(page, 'Events');
          await listening(page);
          // A few a second, so every event gets a row of its own.
          await pushAt(page, Array.from({ length: 200 }, (_, i) => progress(i)), 5);
          await waitForText(page.locator('.stream-meta'), /^5 task groups · 205 virtual rows/);
          const stream = page.locator('.event-stream');
          await waitFor('the view at the end', () => stream.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 72));
          const room = await pageTo(page, '.event-panel');
          const newest = page.locator('.event-virtual-row').last();
          assert.match(await newest.innerText(), /T-4/);
          assertInside('the newest row', await box(newest), room, size);

          const at = await stream.boundingBox();
          await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
          await page.mouse.wheel(0, -600);
          const tail = page.locator('.tail-fab');
          await waitForText(tail, '↓ 0 new', 'the tail button');
          assertInside('the "new" button', await box(tail), room, size);
        });
      },
    ],
    [
      'sized to the window: at each size an open agent drawer scrolls inside itself until its last field lies above the strip',
      async () => {
        await atSizes(browser, productUrl, SIZES, async (page, size) => {
          await showPanel(page, 'Hangar');
          await page.locator('.agent-card-main').first().click();
          const drawer = page.locator('.agent-drawer');
          await waitForText(drawer.locator('.section-title h2'), 'C12', 'the drawer');
          const room = await pageTo(page, '.agent-drawer');
          // As far down as the drawer's own scrolling goes; the surface around it stays put.
          await drawer.evaluate((el) => {
            el.scrollTop = el.scrollHeight;
          });
          assertInside('the drawer', await box(drawer), room, size);
          const last = await drawer.evaluate((el) => {
            const shown = [...el.querySelectorAll('dd')].filter((d) => d.getBoundingClientRect().height > 0);
            const r = shown.at(-1).getBoundingClientRect();
            return { text: shown.at(-1).textContent, top: Math.round(r.top), bottom: Math.round(r.bottom) };
          });
          assertInside(`the drawer's last field (${last.text})`, last, room, size);
        });
      },
    ],
    [
      'sized to the window: at each size, and from 1041 to 1071 px wide, no element of the footer lies outside the window',
      async () => {
        const widths = [...SIZES, ...[1050, 1060, 1071].map((width) => ({ width, height: 820 }))];
        await atSizes(browser, productUrl, widths, async (page, size) => {
          await page.locator('.provider-cost-chip').first().waitFor();
          const outside = await page.evaluate(() => {
            const width = document.documentElement.clientWidth;
            return [document.querySelector('.cost-panel'), ...document.querySelectorAll('.cost-panel *')]
              .map((el) => [el.className || el.tagName, el.getBoundingClientRect()])
              .filter(([, r]) => r.width > 0 && (r.left < -0.5 || r.right > width + 0.5))
              .map(([name, r]) => `${name} ${Math.round(r.left)}..${Math.round(r.right)}`);
          });
          assert.deepEqual(outside, [], `${size.width}x${size.height}`);
        });
      },
    ],
    [
      'sized to the window: in a wide window a panel with little to show ends inside the main surface',
      async () => {
        await atSizes(browser, productUrl, SIZES.filter((s) => s.width > 1040), async (page, size) => {
          for (const label of ['Bridge', 'Dock', 'Events', 'State']) {
            await showPanel(page, label);
            const main = await box(page.locator('.main-surface'));
            const panel = await box(page.locator('.main-surface > .panel'));
            assertInside(`the ${label} panel`, panel, main, size);
          }
        });
      },
    ],
  ];
}
