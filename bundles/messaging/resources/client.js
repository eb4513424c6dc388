// The page's side of the application's messaging channel: one WebSocket to the endpoint it was
// loaded from ("<context root>/messaging/v1", subprotocol "connector.v1"). No dependencies.
//
//   const channel = ConnectorMessaging.connect();
//   channel.addEventListener('open', () => ...);  // also 'close' (event.detail.code)
//   const stop = channel.subscribe('demo.clock', (data) => ...);
//   channel.publish('demo.notes', {text: 'hi'});
//   channel.request('demo.echo', {text: 'hi'}).then((data) => ...);  // rejects on error/time-out
//
//   channel.close();  // for good: no reconnection; waiting calls are rejected
//
// Calls made while the socket is not open (before it first opens, or while it reconnects) wait
// for it: request() and publish() are sent once it opens. A call that waits longer than
// openTimeoutMs, or beyond maxWaitingCalls waiting at once, is given up: request() rejects with
// an Error saying so, publish() (which returns true when sent or waiting) reports it in an
// 'error' event. subscribe() needs no wait: the channel subscribes at each open.
//
// After an abnormal close (any code but 1000 and 4401, such as 1001 when the application stops
// or restarts its endpoint) the channel reconnects and subscribes to its channels again;
// requests open at a close are rejected. It waits before each attempt, twice as long as before
// each time, up to a maximum, and each wait is cut by up to half at random so that many pages
// do not all come back at once. 4401 means that the page's session has ended: the cookie is
// dead, so the channel does not reconnect, and waiting calls are rejected; the page must be
// opened again through a fresh link. An attempt that never opened is checked with a GET of the
// same URL over HTTP (where fetch exists): a 403 means the session has ended while the page was
// away, and the channel stops alike, telling it in an 'error' event. Options of connect(options),
// all optional:
//   url                   the channel's URL (default: beside this script, ws: or wss:)
//   requestTimeoutMs      how long request() waits for an answer once sent (default 10000)
//   openTimeoutMs         how long a call waits for the socket to open (default 10000)
//   maxWaitingCalls       calls that may wait for it at once (default 256)
//   reconnectDelayMs      the wait before the first attempt after a close (default 250)
//   maxReconnectDelayMs   the longest wait between two attempts (default 30000)
(function (global) {
  'use strict';

  var script = global.document && global.document.currentScript;
  var base = script && script.src ? script.src.replace(/\/client\.js(\?.*)?$/, '') : '';

  function channelUrl() {
    var url = new URL(base || global.location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    url.search = '';
    url.hash = '';
    return url.toString();
  }

  function httpUrl(socketUrl) {
    var url = new URL(socketUrl);
    url.protocol = url.protocol === 'wss:' ? 'https:' : 'http:';
    return url.toString();
  }

  function positive(value, fallback) {
    return typeof value === 'number' && value > 0 && isFinite(value) ? value : fallback;
  }

  var SESSION_ENDED = 4401;

  function Channel(options) {
    this.options = options || {};
    this.url = this.options.url || channelUrl();
    this.requestTimeoutMs = positive(this.options.requestTimeoutMs, 10000);
    this.openTimeoutMs = positive(this.options.openTimeoutMs, 10000);
    this.maxWaitingCalls = positive(this.options.maxWaitingCalls, 256);
    this.waiting = [];  // calls made while the socket was not open: {run, fail, timer}
    this.reconnectDelayMs = positive(this.options.reconnectDelayMs, 250);
    this.maxReconnectDelayMs = Math.max(this.reconnectDelayMs,
                                        positive(this.options.maxReconnectDelayMs, 30000));
    this.events = new EventTarget();
    this.handlers = new Map();  // channel -> Set of functions
    this.pending = new Map();   // request id -> {resolve, reject, timer}
    this.nextId = 1;
    this.attempt = 0;
    this.stopped = false;
    this.stopReason = '';
    this.socket = null;
    this.open();
  }

  Channel.prototype.addEventListener = function (type, fn) {
    this.events.addEventListener(type, fn);
  };
  Channel.prototype.removeEventListener = function (type, fn) {
    this.events.removeEventListener(type, fn);
  };

  Channel.prototype.open = function () {
    var self = this;
    var socket = new WebSocket(this.url, 'connector.v1');
    this.socket = socket;
    var opened = false;
    socket.onopen = function () {
      opened = true;
      self.attempt = 0;
      self.handlers.forEach(function (fns, channel) {
        self.send({op: 'subscribe', channel: channel});
      });
      self.events.dispatchEvent(new CustomEvent('open'));
      var waiting = self.waiting;
      self.waiting = [];
      waiting.forEach(function (call) {
        clearTimeout(call.timer);
        call.run();
      });
    };
    socket.onmessage = function (event) {
      var envelope;
      try {
        envelope = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      self.receive(envelope);
    };
    socket.onclose = function (event) {
      self.socket = null;
      self.pending.forEach(function (request) {
        clearTimeout(request.timer);
        request.reject(new Error('the connection closed (' + event.code + ')'));
      });
      self.pending.clear();
      if (event.code === SESSION_ENDED) {
        self.stop('the session has ended (4401); open the page again through a new link');
      }
      self.events.dispatchEvent(new CustomEvent('close', {detail: {code: event.code}}));
      if (self.stopped || event.code === 1000) {
        return;
      }
      if (opened || typeof global.fetch !== 'function') {
        self.reconnectLater();
        return;
      }
      // An attempt that never opened may have been refused for a dead cookie, which a browser
      // does not tell a page: the same URL over HTTP says 403 then.
      global.fetch(httpUrl(self.url), {credentials: 'same-origin', cache: 'no-store'})
        .then(function (response) {
          return response.status === 403;
        }, function () {
          return false;
        })
        .then(function (refused) {
          if (self.stopped) {
            return;
          }
          if (!refused) {
            self.reconnectLater();
            return;
          }
          var reason = 'the session has ended (403); open the page again through a new link';
          self.stop(reason);
          self.events.dispatchEvent(new CustomEvent('error', {detail: {error: reason}}));
        });
    };
  };

  Channel.prototype.reconnectLater = function () {
    var self = this;
    var delay = Math.min(this.maxReconnectDelayMs,
                         this.reconnectDelayMs * Math.pow(2, this.attempt++));
    setTimeout(function () {
      if (!self.stopped) {
        self.open();
      }
    }, delay * (0.5 + Math.random() / 2));
  };

  Channel.prototype.receive = function (envelope) {
    if (envelope.op === 'message') {
      var fns = this.handlers.get(envelope.channel);
      if (fns) {
        fns.forEach(function (fn) {
          fn(envelope.data, envelope.channel);
        });
      }
    } else if (envelope.op === 'reply' || (envelope.op === 'error' && envelope.id !== undefined)) {
      var request = this.pending.get(envelope.id);
      if (request) {
        this.pending.delete(envelope.id);
        clearTimeout(request.timer);
        if (envelope.op === 'reply') {
          request.resolve(envelope.data);
        } else {
          request.reject(new Error(envelope.error));
        }
      }
    } else if (envelope.op === 'error') {
      this.events.dispatchEvent(new CustomEvent('error', {detail: {error: envelope.error}}));
    }
  };

  Channel.prototype.send = function (envelope) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) {
      return false;
    }
    this.socket.send(JSON.stringify(envelope));
    return true;
  };

  // Runs run() now when the socket is open, else once it opens; fail(reason) when it cannot.
  Channel.prototype.whenOpen = function (run, fail) {
    if (this.stopped) {
      fail('the channel is closed: ' + this.stopReason);
      return;
    }
    if (this.socket && this.socket.readyState === WebSocket.OPEN) {
      run();
      return;
    }
    if (this.waiting.length >= this.maxWaitingCalls) {
      fail('not connected, and ' + this.maxWaitingCalls + ' calls already wait for the connection');
      return;
    }
    var self = this;
    var call = {run: run, fail: fail, timer: null};
    call.timer = setTimeout(function () {
      var at = self.waiting.indexOf(call);
      if (at >= 0) {
        self.waiting.splice(at, 1);
        fail('not connected within ' + self.openTimeoutMs + ' ms');
      }
    }, this.openTimeoutMs);
    this.waiting.push(call);
  };

  // No more reconnections; the calls that wait are given up with `reason`.
  Channel.prototype.stop = function (reason) {
    this.stopped = true;
    this.stopReason = reason;
    var waiting = this.waiting;
    this.waiting = [];
    waiting.forEach(function (call) {
      clearTimeout(call.timer);
      call.fail('the channel is closed: ' + reason);
    });
  };

  // Calls fn(data, channel) for each message on `channel`; returns a function that stops it.
  Channel.prototype.subscribe = function (channel, fn) {
    var self = this;
    var fns = this.handlers.get(channel);
    if (!fns) {
      fns = new Set();
      this.handlers.set(channel, fns);
      this.send({op: 'subscribe', channel: channel});
    }
    fns.add(fn);
    return function () {
      fns.delete(fn);
      if (fns.size === 0 && self.handlers.get(channel) === fns) {
        self.handlers.delete(channel);
        self.send({op: 'unsubscribe', channel: channel});
      }
    };
  };

  // True when sent, or waiting for the socket to open; false when the channel is closed for
  // good or too many calls wait. A waiting publish that is given up is told in an 'error' event.
  Channel.prototype.publish = function (channel, data) {
    var self = this;
    var envelope = {op: 'publish', channel: channel, data: data === undefined ? null : data};
    var given = true;
    this.whenOpen(function () {
      self.send(envelope);
    }, function (reason) {
      given = false;
      self.events.dispatchEvent(new CustomEvent('error', {
        detail: {error: 'publish on ' + channel + ' was not sent: ' + reason}
      }));
    });
    return given;
  };

  // Resolves with the answer's data; rejects with an Error on an error answer, no answer within
  // timeoutMs (default requestTimeoutMs) of its sending, a close while it is open, or when it
  // cannot be sent (see whenOpen above).
  Channel.prototype.request = function (channel, data, timeoutMs) {
    var self = this;
    return new Promise(function (resolve, reject) {
      self.whenOpen(function () {
        var id = self.nextId++;
        self.send({op: 'request', channel: channel, id: id,
                   data: data === undefined ? null : data});
        var timer = setTimeout(function () {
          self.pending.delete(id);
          reject(new Error('no answer on ' + channel + ' in time'));
        }, positive(timeoutMs, self.requestTimeoutMs));
        self.pending.set(id, {resolve: resolve, reject: reject, timer: timer});
      }, function (reason) {
        reject(new Error('request on ' + channel + ' was not sent: ' + reason));
      });
    });
  };

  // Closes the channel for good (1000): no reconnection, and calls waiting for the socket are
  // rejected.
  Channel.prototype.close = function () {
    this.stop('close() was called');
    if (this.socket) {
      this.socket.close(1000);
    }
  };

  global.ConnectorMessaging = {
    connect: function (options) {
      return new Channel(options);
    }
  };
})(this);
