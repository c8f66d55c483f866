// Relay of the command bridge, run in the program's private script world (the only world that
// sees the brelvantaBridge message handler). It forwards each page call with the facts the
// program admits it by, taken from this world where page scripts cannot alter them: the
// frame's own URL and whether it is the top frame. The handler answers a call with the result
// as JSON text, or rejects it with the user sentence.
(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers
    && window.webkit.messageHandlers.brelvantaBridge;
  if (!handler) return;

  const reply = (id, answer) => {
    answer.id = id;
    window.dispatchEvent(new CustomEvent('brelvanta-bridge-reply', { detail: JSON.stringify(answer) }));
  };

  window.addEventListener('brelvanta-bridge-call', (event) => {
    let call;
    try {
      call = JSON.parse(String(event.detail));
    } catch {
      return;
    }
    if (!call || typeof call.id !== 'number' || typeof call.name !== 'string') return;
    const message = {
      id: call.id,
      name: call.name,
      args: JSON.stringify(call.args === undefined ? {} : call.args),
      url: window.location.href,
      top: window.top === window,
    };
    Promise.resolve()
      .then(() => handler.postMessage(message))
      .then(
        (text) => ({ ok: true, value: text == null ? null : JSON.parse(text) }),
        (error) => ({
          ok: false,
          error: error && typeof error.message === 'string' ? error.message : String(error),
        }),
      )
      .catch(() => ({ ok: false, error: 'The answer of the desktop program could not be read.' }))
      .then((answer) => reply(call.id, answer));
  });
})();
