// client.js in a stand-in browser: sockets that close when told, timers that run when the test
// says and a fixed random number, so that every wait before a reconnection attempt is known.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';
import vm from 'node:vm';

// CONNECTOR_CLIENT_SCRIPT names another copy of the script to try.
const script = readFileSync(
    process.env.CONNECTOR_CLIENT_SCRIPT || new URL('../resources/client.js', import.meta.url),
    'utf8');

// A page with client.js loaded; `random` is what Math.random returns.
function page(random) {
  const sockets = [];
  const timers = [];
  class WebSocket {
    constructor(url, protocol) {
      this.url = url;
      this.protocol = protocol;
      this.readyState = 0;
      sockets.push(this);
    }
    send() {}
    close() {}
    // What the browser does when the server ends the connection with `code`.
    closedWith(code) {
      this.readyState = 3;
      this.onclose({code});
    }
  }
  WebSocket.OPEN = 1;
  const math = Object.create(Math);
  math.random = () => random;
  const global = {
    WebSocket,
    EventTarget,
    Event,
    CustomEvent: class extends Event {
      constructor(type, init) {
        super(type);
        this.detail = init && init.detail;
      }
    },
    URL,
    Map,
    Set,
    Promise,
    JSON,
    Error,
    Math: math,
    location: {href: 'https://127.0.0.1:4443/demo/'},
    setTimeout: (fn, ms) => timers.push({fn, ms}),
    clearTimeout: () => {},
  };
  vm.createContext(global);
  vm.runInContext(script, global);
  // Closes the newest socket with `code` `times` times, running each reconnection timer; returns
  // the waits the script asked for.
  function closeAndWait(code, times) {
    const waits = [];
    for (let i = 0; i < times; ++i) {
      sockets[sockets.length - 1].closedWith(code);
      const timer = timers.shift();
      if (!timer) {
        break;
      }
      waits.push(timer.ms);
      timer.fn();
    }
    return waits;
  }
  return {connect: (options) => global.ConnectorMessaging.connect(options), closeAndWait, sockets};
}

test('the waits before reconnecting follow the options of connect', () => {
  const cases = [
    {label: 'defaults, no jitter', options: undefined, random: 1,
     waits: [250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000]},
    {label: 'defaults, the most jitter cuts each wait by half', options: {}, random: 0,
     waits: [125, 250, 500, 1000, 2000, 4000, 8000, 15000, 15000]},
    {label: 'a short first wait and maximum', options: {reconnectDelayMs: 10,
                                                        maxReconnectDelayMs: 40},
     random: 1, waits: [10, 20, 40, 40, 40, 40, 40, 40, 40]},
    {label: 'a maximum below the first wait is the first wait',
     options: {reconnectDelayMs: 100, maxReconnectDelayMs: 50}, random: 1,
     waits: [100, 100, 100, 100, 100, 100, 100, 100, 100]},
    {label: 'values that are no positive numbers are the defaults',
     options: {reconnectDelayMs: -1, maxReconnectDelayMs: '5'}, random: 1,
     waits: [250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000]},
  ];
  for (const c of cases) {
    const browser = page(c.random);
    browser.connect(c.options);
    assert.deepEqual(browser.closeAndWait(1001, c.waits.length), c.waits, c.label);
  }
});

test('an open connection starts the waits again from the first', () => {
  const browser = page(1);
  browser.connect({reconnectDelayMs: 10});
  assert.deepEqual(browser.closeAndWait(1006, 3), [10, 20, 40]);
  browser.sockets[browser.sockets.length - 1].onopen();
  assert.deepEqual(browser.closeAndWait(1001, 2), [10, 20]);
});

test('a normal close does not reconnect', () => {
  const browser = page(1);
  browser.connect();
  assert.deepEqual(browser.closeAndWait(1000, 1), []);
  assert.equal(browser.sockets.length, 1);
});
