// A long streamed answer on the workbench page as a person meets it: a scripted model streams an answer of about
// 20,000 tokens (80,000 characters of Markdown: headings, paragraphs, lists, tables and code, sent 4 characters
// per delta as the scripted provider does) into a general question. Measured inside the page: the time from the
// question to the whole answer shown, the longest stall of the main thread (the largest gap between animation
// frames from the answer's first text on) and the count of gaps over 100 ms.
// Reference: no stall over 100 ms.
// Run by hand after a build:
//   KALVENOR_TEST_BRIDGE=build/src/test_bridge/kalvenor-test-bridge node bench/workbench_answer_bench.mjs
import { signInFirstAdmin, startBridge, startBrowser, startModelServer, tempDir, useChatModel } from '../e2e/bridge.mjs';
import { ask, byTestId, openWorkbenchPage } from '../e2e/workbenchFixture.mjs';

const TOKENS = Number(process.env.BENCH_TOKENS ?? 20000);
const STALL_REFERENCE_MS = 100;
const WAIT_MS = 600000;
const ms = (value) => `${value.toFixed(1)} ms`;
// The page shows at most this much of an answer and says the rest was cut.
const MAX_SHOWN_CHARS = 200000;

/** About `tokens` tokens of Markdown of the kinds a model writes (a token taken as four characters). */
function longAnswer(tokens) {
  const sections = [];
  for (let part = 1; sections.join('\n').length < tokens * 4; part += 1) {
    sections.push(
      `## ${part}. Port GE0/0/${part % 48} on KLV-SW${part % 20}`,
      '',
      `The port went **down** ${part} times in the last hour; the input errors rose by ${part * 7} and the \`display interface\` counters agree with the log.`,
      'The most likely cause is the optic or the patch cord, then a duplex mismatch with the neighbour.',
      '',
      '- check the optic power with `display transceiver`',
      '- compare the speed and duplex on both ends',
      '- look for flaps in the log buffer',
      '',
      '| Counter | Value |',
      '| --- | --- |',
      `| input errors | ${part * 7} |`,
      `| CRC | ${part * 3} |`,
      '',
      '```',
      `display interface GigabitEthernet0/0/${part % 48}`,
      '```',
      '',
    );
  }
  return sections.join('\n').slice(0, tokens * 4);
}

const answer = longAnswer(TOKENS);
const browser = await startBrowser();
const data = tempDir('kalvenor-workbench-answer-bench-');
const bridge = await startBridge(data.path);
const models = await startModelServer();
try {
  await signInFirstAdmin(bridge);
  const page = await openWorkbenchPage(browser, bridge);
  await useChatModel(page, models.url('/s/scripted/v1'), 'sk-bench');
  // The long answer for whichever call streams; the calls that do not stream get the echo.
  await models.script([answer]);
  // The page settles (lazy parts loaded, the device list read) before the question.
  await page.waitForTimeout(2000);
  const watch = page.evaluate(
    ({ waitMs, length }) =>
      new Promise((resolve, reject) => {
        const start = performance.now();
        let last = start;
        const gaps = [];
        let shownAt = null;
        const tick = (now) => {
          const answers = document.querySelectorAll('[data-testid="wb-answer"]');
          const shown = answers[answers.length - 1];
          const status = shown?.dataset.status;
          // Frames count from the first text of the answer on: the routing before it is not the answer's.
          if (status === 'streaming' || status === 'completed') gaps.push(now - last);
          last = now;
          if (shownAt === null && status === 'completed' && (shown.textContent?.length ?? 0) > length * 0.8) shownAt = now - start;
          if (shownAt !== null && now - start > shownAt + 500) resolve({ shownMs: shownAt, gaps });
          else if (now - start > waitMs) reject(new Error(`the answer was not shown within ${waitMs} ms (status ${status})`));
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { waitMs: WAIT_MS, length: Math.min(answer.length, MAX_SHOWN_CHARS) },
  );
  await ask(page, '解释一下接口 down 的常见原因');
  const { shownMs, gaps } = await watch;
  await page.waitForSelector(byTestId('wb-send'), { timeout: WAIT_MS });
  const worst = Math.max(...gaps);
  const over = gaps.filter((gap) => gap > STALL_REFERENCE_MS).length;
  const sorted = [...gaps].sort((a, b) => a - b);
  console.log(`answer: ${answer.length} characters (~${TOKENS} tokens) in ${Math.ceil(answer.length / 4)} deltas`);
  console.log(`question to whole answer shown: ${ms(shownMs)}`);
  console.log(
    `main thread while the answer streams: ${gaps.length} frames, median ${ms(sorted[Math.floor(sorted.length / 2)])}, longest ${ms(worst)}, ${over} over ${STALL_REFERENCE_MS} ms (reference: none)`,
  );
} finally {
  models.stop();
  await bridge.stop();
  await browser.close();
  data.remove();
}
