// The workbench page as the browser suites drive it: opening it, asking, waiting until an answer settles, the
// last answer, a new conversation, the chat requests the model server saw and a document made searchable.
import assert from 'node:assert/strict';

import { invokeCommand } from './bridge.mjs';

export const byTestId = (id) => `[data-testid="${id}"]`;

/** A new page on the workbench, once it has read its sessions (the same address with only its hash would not load again). */
export async function openWorkbenchPage(browser, bridge, { height = 900 } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height });
  await page.goto(`${bridge.url}/?token=${bridge.token}#/operations-workbench`);
  await page.waitForSelector(`${byTestId('workbench-page')}[data-ready="true"]`, { timeout: 30000 });
  return page;
}

export async function ask(page, text) {
  await page.fill(byTestId('wb-input'), text);
  await page.press(byTestId('wb-input'), 'Enter');
}

export const lastAnswer = (page) => page.locator(byTestId('wb-answer')).last();

export const shownSessionId = (page) => page.locator(`${byTestId('wb-session')}[aria-current="true"]`).getAttribute('data-session-id');

/**
 * Waits until the last answer has the status (else stopped working) and the send button is back.
 * @param {import('playwright-core').Page} page
 * @param {string} [status]
 */
export async function settled(page, status = undefined) {
  await page.waitForFunction(
    (status) => {
      const answer = [...document.querySelectorAll('[data-testid="wb-answer"]')].at(-1);
      return answer && (status ? answer.dataset.status === status : !['generating', 'streaming'].includes(answer.dataset.status ?? ''));
    },
    status,
    { timeout: 60000 },
  );
  // The send button comes back once the core has ended the run; after a flooded stream that can take a while.
  await page.waitForSelector(byTestId('wb-send'), { timeout: 120000 });
}

export async function newChat(page) {
  await page.click(byTestId('wb-new'));
  await page.waitForSelector(byTestId('wb-empty'));
}

export const chatRequests = async (models) =>
  (await models.requests()).filter((request) => request.method === 'POST' && request.path.endsWith('/chat/completions'));

/** Uploads a document through the core's vectorization and waits (up to 60 s) until it is searchable. */
export async function uploadDocument(bridge, { id, name, content }, embeddingConfig) {
  const request = { documentId: id, documentName: name, content, folderId: 'default', documentType: 'text', uploadTime: new Date().toISOString() };
  const taskId = await invokeCommand(bridge, 'upload_document', { request, embeddingConfig, priority: null });
  for (let i = 0; i < 600; i += 1) {
    const progress = await invokeCommand(bridge, 'query_task_status', { taskId });
    if (progress?.status === 'Ready') return;
    assert.ok(!['Failed', 'Cancelled'].includes(progress?.status), `vectorization of ${name} ended ${progress?.status}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${name} was not searchable within 60 s`);
}
