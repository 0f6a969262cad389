// A small client of the Chromium DevTools protocol over --remote-debugging-pipe:
// starts the browser headless with networking off, opens pages, evaluates
// script in them and collects what the console and the network saw.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The promise, or a rejection after `ms`; the timer never outlives it.
function within(promise, ms, message) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(message)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

export async function launch(chromium) {
  const profile = mkdtempSync(join(tmpdir(), 'qum-report-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-extensions', '--disable-default-apps',
    '--remote-debugging-pipe', `--user-data-dir=${profile}`,
    // Networking off: every host resolves nowhere and no proxy is reachable.
    '--host-resolver-rules=MAP * ~NOTFOUND', '--proxy-server=http://127.0.0.1:9', '--proxy-bypass-list=<-loopback>',
    '--hide-scrollbars', '--font-render-hinting=none', 'about:blank',
  ];
  if (process.geteuid && process.geteuid() === 0) args.unshift('--no-sandbox');
  const child = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const pending = new Map();
  const listeners = [];
  let buffer = Buffer.alloc(0);
  fromBrowser.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    let end;
    while ((end = buffer.indexOf(0)) >= 0) {
      const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
      buffer = buffer.subarray(end + 1);
      if (message.id && pending.has(message.id)) {
        const { resolve, reject } = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) reject(new Error(JSON.stringify(message.error)));
        else resolve(message.result);
      } else {
        for (const listen of listeners) listen(message);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  function send(method, params = {}, sessionId) {
    const id = nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    toBrowser.write(JSON.stringify(message) + '\0');
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  }
  async function close() {
    try { await within(send('Browser.close'), 3000, 'no answer'); } catch { /* gone or hung */ }
    try { await within(exited, 3000, 'still running'); } catch { /* killed below */ }
    if (child.exitCode === null) child.kill('SIGKILL');
    rmSync(profile, { recursive: true, force: true });
  }
  // A fresh page whose console messages, exceptions and requests are kept.
  async function openPage(url, width, height) {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const page = { sessionId, console: [], exceptions: [], requests: [], loaded: null };
    let loaded;
    page.loaded = new Promise((resolve) => { loaded = resolve; });
    listeners.push((m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === 'Runtime.consoleAPICalled')
        page.console.push({ type: m.params.type, text: m.params.args.map((a) => a.value ?? a.description).join(' ') });
      else if (m.method === 'Runtime.exceptionThrown') page.exceptions.push(m.params.exceptionDetails);
      else if (m.method === 'Log.entryAdded') page.console.push({ type: m.params.entry.level, text: m.params.entry.text });
      else if (m.method === 'Network.requestWillBeSent') page.requests.push(m.params.request.url);
      else if (m.method === 'Page.loadEventFired') loaded();
    });
    for (const domain of ['Runtime', 'Log', 'Network', 'Page']) await send(`${domain}.enable`, {}, sessionId);
    await send('Network.emulateNetworkConditions',
      { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 }, sessionId);
    await send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
    await send('Page.navigate', { url }, sessionId);
    await within(page.loaded, 30000, `${url} did not load`);
    page.evaluate = async (expression) => {
      const r = await within(send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId),
        30000, `no answer to ${expression}`);
      if (r.exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(r.exceptionDetails)}`);
      return r.result.value;
    };
    page.screenshot = async () => {
      const r = await send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true }, sessionId);
      return Buffer.from(r.data, 'base64');
    };
    page.resize = (w, h) => send('Emulation.setDeviceMetricsOverride', { width: w, height: h, deviceScaleFactor: 1, mobile: false }, sessionId);
    return page;
  }
  return { openPage, close, stderr: () => stderr };
}
