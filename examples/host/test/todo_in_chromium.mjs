// The todo bundle live in headless Chromium, through a host built outside the tree: starts the
// example host with the todo bundle's folder as its only plug-in folder, adds a todo through
// /api/todo, opens the page in Chromium (which trusts the host's certificate through a throwaway
// NSS database: no certificate error is ignored), waits for the list to show that todo and for
// the page to mark its channel open, adds another todo through /api/todo and waits for the list
// to show it, which only "todo.changed" over the page's channel can bring, then stops the host.
// Every wait is a bounded poll of a condition (the host's output, the page's DOM), never a pause.
//
// Usage: node todo_in_chromium.mjs <host executable> <bundle folder> <work folder>
// The bundle folder must hold the todo bundle's .so and nothing else. Chromium is
// CONNECTOR_CHROMIUM when set, else `chromium` on PATH; certutil (libnss3-tools) comes from PATH.
// Prints "Todo page in Chromium: ok" and exits with 0, or names what failed and exits with 1.

import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const [hostPath, bundleFolder, work, clientBlock] = process.argv.slice(2);
if (!work) {
  console.error('usage: node todo_in_chromium.mjs <host executable> <bundle folder> <work folder> ' +
                '[client.js block]');
  process.exit(2);
}
const bound = 30000;  // for a failing check only: every wait ends as soon as its condition holds

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not there
    }
  }
  return null;
}

// Polls `condition` (async, truthy when met) until it holds or `bound` ms have passed.
async function waitFor(what, condition) {
  const deadline = Date.now() + bound;
  for (;;) {
    let value;
    try {
      value = await condition();
    } catch {
      value = undefined;  // a page between documents, say: asked again
    }
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`not within ${bound / 1000} s: ${what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The host as a child process: its output collected line by line.
class Host {
  constructor(program, args, records) {
    this.lines = [];
    this.exited = null;
    this.child = spawn(program, args, {stdio: ['pipe', 'pipe', fs.openSync(records, 'w')]});
    let pending = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (text) => {
      pending += text;
      for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        this.lines.push(pending.slice(0, end));
        pending = pending.slice(end + 1);
      }
    });
    this.child.on('exit', (code, signal) => {
      this.exited = {code, signal};
    });
  }
  // The first line after `from` holding `text`, with its index.
  async lineWith(text, from = 0) {
    return waitFor(`the host prints '${text}'`, () => {
      const at = this.lines.findIndex((line, i) => i >= from && line.includes(text));
      if (at < 0 && this.exited) {
        throw new Error(`the host ended (${JSON.stringify(this.exited)}) before printing '${text}'`);
      }
      return at < 0 ? null : {line: this.lines[at], index: at};
    }).catch((e) => {
      throw new Error(`${e.message}\n${this.transcript()}`);
    });
  }
  transcript() {
    return this.lines.join('\n');
  }
}

// Chromium over its DevTools pipe: commands on its fd 3, answers and events on its fd 4, each
// message ended by a NUL.
class Browser {
  constructor(program, args, env, log) {
    this.next = 1;
    this.calls = new Map();
    this.child = spawn(program, args, {
      env,
      stdio: ['ignore', fs.openSync(log, 'w'), fs.openSync(log, 'a'), 'pipe', 'pipe'],
    });
    this.ended = false;
    this.child.on('exit', () => {
      this.ended = true;
    });
    let pending = Buffer.alloc(0);
    this.child.stdio[4].on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
        const message = JSON.parse(pending.subarray(0, end).toString('utf8'));
        pending = pending.subarray(end + 1);
        const call = message.id !== undefined && this.calls.get(message.id);
        if (call) {
          this.calls.delete(message.id);
          if (message.error) {
            call.reject(new Error(`${call.method}: ${message.error.message}`));
          } else {
            call.resolve(message.result);
          }
        }
      }
    });
  }
  call(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const message = {id, method, params};
    if (sessionId) {
      message.sessionId = sessionId;
    }
    return new Promise((resolve, reject) => {
      this.calls.set(id, {resolve, reject, method});
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }
  // What `expression` gives in the page, by value.
  async evaluate(sessionId, expression) {
    const answer = await this.call('Runtime.evaluate', {expression, returnByValue: true}, sessionId);
    if (answer.exceptionDetails) {
      throw new Error(answer.exceptionDetails.text);
    }
    return answer.result.value;
  }
}

function fail(message) {
  console.log(`Todo page in Chromium: ${message}`);
  process.exit(1);
}

// One HTTPS request that trusts only the host's certificate.
function fetchFromHost(certificate, method, url, {cookie, json} = {}) {
  return new Promise((resolve, reject) => {
    const body = json === undefined ? undefined : JSON.stringify(json);
    const headers = {};
    if (cookie) {
      headers.Cookie = cookie;
    }
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const request = https.request(url, {method, headers, ca: certificate, timeout: bound}, (r) => {
      let text = '';
      r.setEncoding('utf8');
      r.on('data', (chunk) => (text += chunk));
      r.on('end', () => resolve({status: r.statusCode, headers: r.headers, body: text}));
    });
    request.on('timeout', () => request.destroy(new Error(`${method} ${url}: no answer`)));
    request.on('error', reject);
    request.end(body);
  });
}

// The client.js block of docs/messaging.md, run as written in the open page (which loads
// client.js) against the example host's demo channels, with `show` recording what the block
// shows: every line but the last, then, once the clock has ticked, the echo has come back, the
// channel has opened and the host has printed what the block published, the last line, close(),
// after which the channel refuses calls at once.
async function runClientBlock(at, host) {
  const lines = fs.readFileSync(clientBlock, 'utf8').trimEnd().split('\n');
  const last = lines.pop();
  if (!last.startsWith('channel.close();')) {
    throw new Error(`the client.js block must end with channel.close(), not ${last}`);
  }
  const from = host.lines.length;
  await at(`window.shownByTheBlock = []; window.show = (value) => shownByTheBlock.push(value);
            ${lines.join('\n')}
            true`);
  await waitFor('the client.js block shows the clock, the echo and the open channel', async () => {
    const shown = await at('shownByTheBlock');
    return shown.includes('open') && shown.includes('hi') &&
        shown.some((value) => /[0-9]{2}:[0-9]{2}:[0-9]{2}/.test(value));
  }).catch(async (e) => {
    throw new Error(`${e.message}; it showed ${JSON.stringify(await at('shownByTheBlock'))}`);
  });
  await host.lineWith('Page says: "seen"', from);
  await at(last);
  if ((await at('channel.publish("demo.log", "after close")')) !== false) {
    throw new Error('the channel of the client.js block still takes calls after close()');
  }
  console.log('The documented client.js block: ok');
}

async function main() {
  const chromium = process.env.CONNECTOR_CHROMIUM || onPath('chromium');
  const certutil = onPath('certutil');
  if (!chromium || !certutil) {
    fail('chromium and certutil (libnss3-tools) are needed; scripts/install-deps.sh installs them');
  }
  const beside = fs.readdirSync(bundleFolder);
  if (beside.length !== 1 || !beside[0].endsWith('.so')) {
    fail(`${bundleFolder} must hold the todo bundle's .so alone, not ${beside.join(', ')}`);
  }
  fs.rmSync(work, {recursive: true, force: true});
  fs.mkdirSync(work, {recursive: true});
  const certificates = path.join(work, 'certificates');

  const host = new Host(hostPath, ['--profile', 'randomLoopbackHttps', '--certificates', certificates,
                                   '--plugins', bundleFolder],
                        path.join(work, 'host-records.log'));
  const report = (e) => `${e.message}\nhost output:\n${host.transcript()}\nhost records:\n` +
      fs.readFileSync(path.join(work, 'host-records.log'), 'utf8');
  let browser = null;
  try {
    await host.lineWith(`Plug-in bundle example_todo started from ${path.join(bundleFolder, beside[0])}`);
    const first = await host.lineWith('nonce=');
    const link = new URL(first.line.trim());
    const todoPage = new URL('/todo/', link).toString();
    const certificate = fs.readFileSync(path.join(certificates, 'cert.pem'));

    // A session of the check's own, from a second one-time link.
    host.child.stdin.write('\n');
    const second = await host.lineWith('nonce=', first.index + 1);
    const opened = await fetchFromHost(certificate, 'GET', second.line.trim());
    const cookie = (opened.headers['set-cookie'] || [''])[0].split(';')[0];
    if (opened.status !== 303 || !cookie) {
      throw new Error(`the one-time link gave ${opened.status} without a session cookie`);
    }
    const add = async (title) => {
      const added = await fetchFromHost(certificate, 'POST', new URL('/api/todo', link).toString(),
                                        {cookie, json: {title}});
      if (added.status !== 201 || !added.body.includes(JSON.stringify(title))) {
        throw new Error(`POST /api/todo gave ${added.status} ${added.body}`);
      }
    };
    await add('milk from the API');

    // A throwaway home whose NSS database trusts the host's certificate, and nothing else.
    const home = path.join(work, 'home');
    const nssdb = path.join(home, '.pki', 'nssdb');
    fs.mkdirSync(nssdb, {recursive: true});
    for (const args of [['-N', '--empty-password', '-d', `sql:${nssdb}`],
                        ['-A', '-d', `sql:${nssdb}`, '-t', 'P,,', '-n', 'connector-todo', '-i',
                         path.join(certificates, 'cert.pem')]]) {
      const tool = spawnSync(certutil, args, {encoding: 'utf8'});
      if (tool.status !== 0) {
        throw new Error(`certutil ${args.join(' ')}: ${tool.stderr}`);
      }
    }
    const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                   '--disable-background-networking', '--disable-component-update',
                   '--disable-sync', `--user-data-dir=${path.join(work, 'profile')}`,
                   '--remote-debugging-pipe'];
    if (process.geteuid && process.geteuid() === 0) {
      flags.push('--no-sandbox');  // Chromium refuses to start as root with its sandbox
    }
    flags.push('about:blank');
    browser = new Browser(chromium, flags, {...process.env, HOME: home},
                          path.join(work, 'chromium.log'));
    const {targetId} = await browser.call('Target.createTarget', {url: 'about:blank'});
    const {sessionId} = await browser.call('Target.attachToTarget', {targetId, flatten: true});
    const at = (expression) => browser.evaluate(sessionId, expression);

    // The one-time link opens the session (the demo page), then the todo page on its cookie.
    await browser.call('Page.navigate', {url: link.toString()}, sessionId);
    await waitFor('the one-time link leads to the demo page',
                  async () => (await at('location.pathname + " " + document.readyState')) ===
                      `${link.pathname} complete`);
    await browser.call('Page.navigate', {url: todoPage}, sessionId);
    const shown = 'Array.from(document.querySelectorAll("#todos li"), (li) => li.textContent)';
    await waitFor('the todo page lists the todo added before it opened, with its channel live',
                  async () => {
                    const state = await at(`location.pathname === "/todo/" && document.title === "Todo" &&
                        document.body.dataset.live === "true" && ${shown}.join(",")`);
                    return state === 'milk from the API';
                  }).catch(async (e) => {
                    throw new Error(`${e.message}; the page shows ${await at(shown).catch(() => '?')}`);
                  });

    // Added through the API, not by the page: only "todo.changed" brings it to the list.
    await add('bread from the API');
    await waitFor('the page shows the todo added through the API, brought by todo.changed',
                  async () => (await at(`${shown}.join(",")`)) ===
                      'milk from the API,bread from the API')
        .catch(async (e) => {
          throw new Error(`${e.message}; the page shows ${await at(shown).catch(() => '?')}`);
        });
    if (clientBlock) {
      await runClientBlock(at, host);
    }
    if (fs.readdirSync(bundleFolder).length !== 1) {
      throw new Error(`something was written beside the bundle in ${bundleFolder}`);
    }
    await browser.call('Browser.close').catch(() => {});
    await waitFor('Chromium ends', async () => browser.ended);
    browser = null;

    host.child.kill('SIGTERM');
    await waitFor('the host ends on SIGTERM', async () => host.exited);
    if (host.exited.code !== 0 || !host.transcript().includes('Connector stopped cleanly')) {
      throw new Error(`the host ended with ${JSON.stringify(host.exited)}`);
    }
  } catch (e) {
    if (browser) {
      browser.child.kill('SIGKILL');
    }
    if (!host.exited) {
      host.child.kill('SIGKILL');
    }
    const log = path.join(work, 'chromium.log');
    fail(report(e) + (fs.existsSync(log) ? `\nchromium:\n${fs.readFileSync(log, 'utf8')}` : ''));
  }
  console.log('Todo page in Chromium: ok');
}

main();
