// Where the page's main thread goes while a long answer streams: one answer of each size under Chromium's
// sampling profiler, the samples summed by the function they fell in (self time), with garbage collection, the
// engine's own work (style, layout, paint: "(program)") and idle time apart; first over the whole answer, then over
// the frames longer than 100 ms only (the gaps between animation frames, as the answer bench counts them). Names in
// the built interface are shortened; each row shows the start of the code at that place, read from the served
// file, so it can be found in the sources. Chromium's performance trace is taken too: the main thread's tasks over
// 100 ms and what filled them (script by function, style, layout, paint, garbage collection), each event's own
// time without the events inside it.
// Run by hand after a build:
//   KALVENOR_TEST_BRIDGE=build/src/test_bridge/kalvenor-test-bridge node bench/workbench_answer_profile.mjs
//   (PROFILE_SIZES=1,3 for the sizes in MiB, PROFILE_TOP=n for the rows shown)
import { signInFirstAdmin, startBridge, startBrowser, startModelServer, tempDir, useChatModel } from '../e2e/bridge.mjs';
import { load } from './pageFigures.mjs';
import { ask, byTestId, newChat, openWorkbenchPage } from '../e2e/workbenchFixture.mjs';

const SIZES = (process.env.PROFILE_SIZES ?? '1,3').split(',').map(Number);
const TOP = Number(process.env.PROFILE_TOP ?? 15);
const WAIT_MS = 600000;

/** The same kind of Markdown the answer bench streams: sections about a port, repeated to the size. */
const section = (part) =>
  `## ${part}. Port GE0/0/${part % 48}\n\nThe port went **down** ${part} times; input errors rose by ${part * 7}.\n\n- check \`display transceiver\`\n- compare duplex\n\n| Counter | Value |\n| --- | --- |\n| CRC | ${part * 3} |\n\n\`\`\`\ndisplay interface GigabitEthernet0/0/${part % 48}\n\`\`\`\n\n`;
const block = Array.from({ length: 400 }, (_, at) => section(at + 1)).join('');

/** Each sample of a CPU profile: its time in ms from the profile's start and the function it fell in. */
function samples(profile) {
  const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
  let at = 0;
  return profile.samples.map((id, index) => {
    const spent = (profile.timeDeltas[index] ?? 0) / 1000;
    at += spent;
    const { functionName, url, lineNumber, columnNumber } = nodes.get(id).callFrame;
    return { at, spent, key: `${functionName || '(anonymous)'}|${url}|${lineNumber}|${columnNumber}` };
  });
}

const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'toplevel'].join(',');

/** The trace's events, from start to end of what `run` does. */
async function traced(cdp, run) {
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: TRACE_CATEGORIES, transferMode: 'ReportEvents' });
  await run();
  await cdp.send('Tracing.end');
  await complete;
  return events;
}

/** What an event is counted as: script by its function and file, the engine's own work by the event's name. */
function traceKind(event) {
  const data = event.args?.data ?? {};
  if (event.name === 'FunctionCall' || event.name === 'EvaluateScript') {
    return `script ${data.functionName || '(anonymous)'} @${String(data.url ?? '')
      .split('/')
      .pop()}:${(data.lineNumber ?? 0) + 1}`;
  }
  return event.name;
}

/**
 * The renderer process that shows the frame `frameId`, as the trace names it: other renderers (another tab, a
 * worker's process, a spare one) have main threads of the same name.
 */
function frameProcess(events, frameId) {
  for (const event of events) {
    const data = event.args?.data;
    if (event.name === 'TracingStartedInBrowser') {
      const frame = data?.frames?.find((each) => each.frame === frameId);
      if (frame?.processId) return frame.processId;
    }
    if (event.name === 'FrameCommittedInBrowser' && data?.frame === frameId && data.processId) return data.processId;
  }
  throw new Error(`the trace names no process for the page's frame ${frameId}`);
}

/**
 * The page's main-thread tasks over 100 ms in a trace, and the own time of what ran inside them, by kind (ms,
 * largest first). `frameId` is the page's main frame.
 */
function longTasks(events, frameId) {
  const pid = frameProcess(events, frameId);
  const main = events.find((event) => event.ph === 'M' && event.name === 'thread_name' && event.pid === pid && event.args?.name === 'CrRendererMain');
  if (!main) throw new Error(`the trace has no main thread for the page's process ${pid}`);
  const onMain = events
    .filter((event) => event.pid === main.pid && event.tid === main.tid && event.ph === 'X' && event.dur !== undefined)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const tasks = onMain.filter((event) => event.name === 'RunTask' && event.dur > 100000);
  const byKind = new Map();
  const each = [];
  for (const task of tasks) {
    const taskKinds = new Map();
    const inside = onMain.filter((event) => event !== task && event.ts >= task.ts && event.ts + event.dur <= task.ts + task.dur);
    // Own time: an event's length less that of the events directly inside it.
    const stack = [];
    const own = new Map();
    for (const event of [task, ...inside]) {
      while (stack.length && event.ts >= stack.at(-1).ts + stack.at(-1).dur) stack.pop();
      if (stack.length) own.set(stack.at(-1), (own.get(stack.at(-1)) ?? 0) - event.dur);
      own.set(event, (own.get(event) ?? 0) + event.dur);
      stack.push(event);
    }
    for (const [event, time] of own) {
      const kind = event === task ? '(task, nothing inside)' : traceKind(event);
      byKind.set(kind, (byKind.get(kind) ?? 0) + time / 1000);
      taskKinds.set(kind, (taskKinds.get(kind) ?? 0) + time / 1000);
    }
    each.push({ ms: task.dur / 1000, kinds: [...taskKinds.entries()].sort((a, b) => b[1] - a[1]) });
  }
  return { tasks: each.sort((a, b) => b.ms - a.ms), kinds: [...byKind.entries()].sort((a, b) => b[1] - a[1]) };
}

/** Self time per function, in ms, largest first. */
function selfTimes(list) {
  const byPlace = new Map();
  for (const { key, spent } of list) byPlace.set(key, (byPlace.get(key) ?? 0) + spent);
  return [...byPlace.entries()].sort((a, b) => b[1] - a[1]);
}

const browser = await startBrowser();
const data = tempDir('kalvenor-workbench-answer-profile-');
const bridge = await startBridge(data.path);
const models = await startModelServer();
try {
  await signInFirstAdmin(bridge);
  const page = await openWorkbenchPage(browser, bridge);
  await useChatModel(page, models.url('/s/scripted/v1'), 'sk-bench');
  await page.waitForTimeout(2000);
  const sources = new Map();
  const codeAt = async (url, line, column) => {
    if (!url.startsWith('http')) return '';
    if (!sources.has(url)) sources.set(url, await page.evaluate((address) => fetch(address).then((response) => response.text()), url));
    return (sources.get(url).split('\n')[line] ?? '').slice(column, column + 70).replace(/\s+/g, ' ');
  };
  for (const mib of SIZES) {
    await newChat(page);
    await models.script([{ repeat: block, chars: mib << 20 }]);
    const cdp = await page.context().newCDPSession(page);
    const { frameTree } = await cdp.send('Page.getFrameTree');
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await page.evaluate(() => {
      const frames = (window.__benchFrames = []);
      const tick = (now) => {
        frames.push(now);
        if (!window.__benchFramesStop) requestAnimationFrame(tick);
      };
      window.__benchFramesStop = false;
      requestAnimationFrame(tick);
    });
    await cdp.send('Profiler.start');
    // The profile's start in the page's clock (within the time of one call).
    const { result } = await cdp.send('Runtime.evaluate', { expression: 'performance.now()' });
    const loadBefore = load();
    const trace = await traced(cdp, async () => {
      await ask(page, '解释一下接口 down 的常见原因');
      await page.waitForSelector(`${byTestId('wb-answer')}[data-status="completed"]`, { timeout: WAIT_MS });
    });
    const { profile } = await cdp.send('Profiler.stop');
    await cdp.detach();
    const frames = await page.evaluate(() => ((window.__benchFramesStop = true), window.__benchFrames));
    await page.waitForSelector(byTestId('wb-send'), { timeout: WAIT_MS });
    const all = samples(profile).map((sample) => ({ ...sample, at: sample.at + result.value }));
    const long = [];
    for (let at = 1; at < frames.length; at += 1) if (frames[at] - frames[at - 1] > 100) long.push([frames[at - 1], frames[at]]);
    const inLong = all.filter((sample) => long.some(([from, to]) => sample.at >= from && sample.at < to));
    const print = async (title, rows) => {
      const total = rows.reduce((sum, [, time]) => sum + time, 0);
      console.log(`  ${title}: ${(total / 1000).toFixed(2)} s`);
      for (const [key, time] of rows.slice(0, TOP)) {
        const [name, url, line, column] = key.split('|');
        const place = url ? `${url.split('/').pop()}:${Number(line) + 1}:${Number(column) + 1}` : '';
        console.log(
          `    ${time.toFixed(0).padStart(7)} ms ${((time / total) * 100).toFixed(1).padStart(5)}%  ${name} ${place}  ${await codeAt(url, Number(line), Number(column))}`,
        );
      }
    };
    console.log(`${mib} MiB answer; load ${loadBefore} before, ${load()} after`);
    await print('the whole answer', selfTimes(all));
    // The longest frames one by one: where in the answer they fell and what filled them.
    for (const [from, to] of [...long].sort((a, b) => b[1] - b[0] - (a[1] - a[0])).slice(0, 5)) {
      const rows = selfTimes(all.filter((sample) => sample.at >= from && sample.at < to)).slice(0, 4);
      const named = rows.map(([key, time]) => {
        const [name, url, line] = key.split('|');
        return `${name}${url ? ` @${url.split('/').pop()}:${Number(line) + 1}` : ''} ${time.toFixed(0)} ms`;
      });
      console.log(`  frame of ${(to - from).toFixed(0)} ms at ${((from - result.value) / 1000).toFixed(1)} s: ${named.join('; ')}`);
    }
    const tasks = longTasks(trace, frameTree.frame.id);
    const taskTime = tasks.kinds.reduce((sum, [, time]) => sum + time, 0);
    console.log(`  trace: ${tasks.tasks.length} main-thread tasks over 100 ms, filled by:`);
    for (const [kind, time] of tasks.kinds.slice(0, TOP))
      console.log(`    ${time.toFixed(0).padStart(7)} ms ${((time / taskTime) * 100).toFixed(1).padStart(5)}%  ${kind}`);
    for (const { ms, kinds } of tasks.tasks.slice(0, 8)) {
      const named = kinds.slice(0, 4).map(([kind, time]) => `${kind} ${time.toFixed(0)} ms`);
      console.log(`  task of ${ms.toFixed(0)} ms: ${named.join('; ')}`);
    }
    const longest = long.map(([from, to]) => to - from).sort((a, b) => b - a);
    await print(
      `the ${long.length} frames over 100 ms (longest ${longest
        .slice(0, 5)
        .map((gap) => gap.toFixed(0))
        .join(', ')} ms)`,
      selfTimes(inLong),
    );
  }
} finally {
  models.stop();
  await bridge.stop();
  await browser.close();
  data.remove();
}
