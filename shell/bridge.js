// Page side of the command bridge. Gives the page one frozen global, window.__BRELVANTA__, whose
// invoke(name, args) returns a promise for the command's answer. Calls travel to the relay in
// the program's private script world as window events carrying JSON text, so no object of one
// world is ever handed to the other; the relay answers with the call's id.
(() => {
  'use strict';
  if (window.__BRELVANTA__) return;

  const CALL = 'brelvanta-bridge-call';
  const REPLY = 'brelvanta-bridge-reply';
  const dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  // Scripts of different worlds run at document start in no fixed order, so a call made then
  // (the start-up timing script's) may come before the relay listens: calls leave in the next
  // task, when every injected script has run.
  const later = window.setTimeout.bind(window);
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const waiting = new Map();
  let nextId = 1;

  window.addEventListener(
    REPLY,
    (event) => {
      let reply;
      try {
        reply = parse(String(event.detail));
      } catch {
        return;
      }
      const call = reply && waiting.get(reply.id);
      if (!call) return;
      waiting.delete(reply.id);
      if (reply.ok) call.resolve(reply.value === undefined ? null : reply.value);
      else call.reject(typeof reply.error === 'string' ? reply.error : 'The command failed.');
    },
    true,
  );

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      let detail;
      try {
        detail = stringify({ id: nextId, name: String(name), args: args === undefined ? {} : args });
      } catch {
        reject('The command arguments could not be sent.');
        return;
      }
      waiting.set(nextId, { resolve, reject });
      nextId += 1;
      later(() => dispatch(new Custom(CALL, { detail })), 0);
    });
  }

  Object.defineProperty(window, '__BRELVANTA__', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
