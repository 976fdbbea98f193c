// The Terminal on the shipped page: the session it opens, the bytes it sends and shows, its
// refits, its end when the panel is left, and a back end that cannot open a session.
import assert from 'node:assert/strict';
import { showPanel } from './dock.mjs';
import { calls, openPage, waitFor, waitForText } from './harness.mjs';

const SESSION = { pty_open: { ok: null }, pty_write: { ok: null }, pty_resize: { ok: null }, pty_close: { ok: null } };

const screenText = (page) => page.locator('.terminal-host .xterm-rows').innerText();
const screenRows = (page) => page.locator('.terminal-host .xterm-rows > div').count();
const send = (page, channel, bytes) => page.evaluate(([c, b]) => window.__standIn.send(c, b), [channel, bytes]);
const utf8 = (text) => [...Buffer.from(text, 'utf8')];
const policyErrors = (lines) => lines.filter((line) => /Content Security Policy/i.test(line));

async function openTerminal(page) {
  await showPanel(page, 'Terminal');
  const [open] = await waitFor('pty_open', async () => {
    const found = await calls(page, 'pty_open');
    return found.length > 0 ? found : null;
  });
  return open.args;
}

export default function terminalTests({ browser, productUrl }) {
  return [
    [
      'the Terminal opens a session of its fitted size, sends typed keys as bytes and shows the channel bytes',
      async () => {
        const { page, close, consoleErrors, pageErrors } = await openPage(browser, productUrl, { answers: SESSION });
        try {
          // Colours and font come from the tokens at mount.
          await page.evaluate(() => {
            const root = document.documentElement.style;
            root.setProperty('--qnb-color-bg-terminal', '#102030');
            root.setProperty('--qnb-font-mono', '"Mono Test", monospace');
          });
          const args = await openTerminal(page);
          assert.deepEqual(Object.keys(args).sort(), ['channel', 'cols', 'rows']);
          assert.equal(typeof args.channel.__channel, 'number');
          assert.equal(args.rows, await screenRows(page), 'rows of the fitted widget');
          assert.ok(args.cols >= 80 && args.cols < 400, `cols ${args.cols}`);
          const look = () =>
            page.locator('.terminal-host .xterm').evaluate((el) => [
              getComputedStyle(el.querySelector('.xterm-scrollable-element')).backgroundColor,
              getComputedStyle(el.querySelector('.xterm-rows')).fontFamily,
            ]);
          assert.deepEqual(await look(), ['rgb(16, 32, 48)', '"Mono Test", monospace']);
          await page.evaluate(() => document.documentElement.style.setProperty('--qnb-color-bg-terminal', '#ffffff'));
          assert.equal((await look())[0], 'rgb(16, 32, 48)', 'a token changed later does not reach the widget');

          await page.locator('.terminal-host').click();
          await page.keyboard.type('hé');
          await page.keyboard.press('Enter');
          await page.keyboard.press('ArrowUp');
          await waitFor('four writes', async () => (await calls(page, 'pty_write')).length === 4);
          assert.deepEqual(
            (await calls(page, 'pty_write')).map((c) => c.args),
            [
              { data: [104], ack: 0 },
              { data: [0xc3, 0xa9], ack: 0 },
              { data: [13], ack: 0 },
              { data: [27, 91, 65], ack: 0 },
            ],
          );

          // A UTF-8 sequence split across two messages is joined on the screen.
          const hello = utf8('hello é world\r\n$ ');
          const cut = hello.indexOf(0xc3) + 1;
          await send(page, args.channel.__channel, hello.slice(0, cut));
          await send(page, args.channel.__channel, hello.slice(cut));
          await send(page, args.channel.__channel, 'not bytes');
          await waitFor('the output on screen', async () => (await screenText(page)).includes('hello é world'));
          assert.match(await screenText(page), /^hello é world\s*\n\$/);
          // The next key carries the count of output bytes the widget has written.
          await page.keyboard.type('x');
          await waitFor('a fifth write', async () => (await calls(page, 'pty_write')).length === 5);
          assert.deepEqual((await calls(page, 'pty_write'))[4].args, { data: [120], ack: hello.length });
          assert.equal((await calls(page, 'pty_open')).length, 1);
          assert.deepEqual(policyErrors(consoleErrors), []);
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
    [
      'a change of the cell grid sends one resize; a refit to the same grid sends none',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { answers: SESSION });
        try {
          const opened = await openTerminal(page);
          await page.setViewportSize({ width: 1100, height: 700 });
          const [resize] = await waitFor('a resize', async () => {
            const found = await calls(page, 'pty_resize');
            return found.length > 0 ? found : null;
          });
          assert.ok(resize.args.rows < opened.rows && resize.args.cols < opened.cols, JSON.stringify([opened, resize.args]));
          await waitFor('the new grid on screen', async () => (await screenRows(page)) === resize.args.rows);
          await page.evaluate(() => window.dispatchEvent(new Event('resize')));
          // Let a refit (and any resize it would send) happen before counting.
          await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 50))));
          assert.equal((await calls(page, 'pty_resize')).length, 1);
        } finally {
          await close();
        }
      },
    ],
    [
      'leaving the panel closes the session; coming back opens a new one on an empty screen',
      async () => {
        const { page, close, pageErrors } = await openPage(browser, productUrl, { answers: SESSION });
        try {
          const first = await openTerminal(page);
          await send(page, first.channel.__channel, utf8('old screen'));
          await waitFor('the old output', async () => (await screenText(page)).includes('old screen'));
          await showPanel(page, 'Digest');
          await waitFor('pty_close', async () => (await calls(page, 'pty_close')).length === 1);
          // Output of the ended session that was still on its way goes nowhere.
          await send(page, first.channel.__channel, utf8('late'));

          await showPanel(page, 'Terminal');
          await waitFor('a second pty_open', async () => (await calls(page, 'pty_open')).length === 2);
          const second = (await calls(page, 'pty_open'))[1].args;
          assert.notEqual(second.channel.__channel, first.channel.__channel);
          await send(page, second.channel.__channel, utf8('new shell'));
          await waitFor('the new output', async () => (await screenText(page)).includes('new shell'));
          assert.doesNotMatch(await screenText(page), /old screen|late/);
          assert.equal((await calls(page, 'pty_close')).length, 1);
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
    [
      'a session that cannot open shows the text above the widget and in red inside it; typing still costs nothing',
      async () => {
        // The back end of this build has no terminal: pty_open is refused as not found.
        const { page, close, pageErrors } = await openPage(browser, productUrl);
        try {
          await openTerminal(page);
          await waitForText(page.locator('.terminal-panel .terminal-error'), 'Terminal backend unavailable: Command pty_open not found', 'the notice');
          assert.equal(await page.locator('.terminal-error').getAttribute('role'), 'status');
          await waitFor('the red line', async () => (await screenText(page)).includes('[terminal unavailable: Command pty_open not found]'));
          const red = await page.locator('.xterm-rows span', { hasText: 'terminal unavailable' }).first().getAttribute('class');
          assert.match(red ?? '', /\bxterm-fg-1\b/);
          await page.locator('.terminal-host').click();
          await page.keyboard.type('ls');
          await waitFor('the dropped writes', async () => (await calls(page, 'pty_write')).length === 2);
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
  ];
}
