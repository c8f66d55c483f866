// Start page: asks the desktop program to open the workspace, and shows why when it cannot.
(() => {
  'use strict';

  const NO_APP = 'Open the installed Brelvanta Gym app to continue.';
  const FALLBACK = 'Check your connection and try again, or contact Brelvanta.';

  const loader = document.getElementById('connection-loader');
  const panel = document.getElementById('connection-error');
  const status = document.getElementById('connection-status');
  const retry = document.getElementById('retry');
  let connecting = false;

  async function connect() {
    if (connecting) return;
    connecting = true;
    retry.disabled = true;
    panel.hidden = true;
    loader.hidden = false;
    try {
      const bridge = window.__BRELVANTA__;
      if (!bridge || typeof bridge.invoke !== 'function') throw NO_APP;
      // On success the window is already on its way to the workspace; a load that never
      // arrives is brought back here by the program's own watchdog.
      await bridge.invoke('desktop_open_workspace');
    } catch (failure) {
      loader.hidden = true;
      panel.hidden = false;
      status.textContent = typeof failure === 'string' ? failure : FALLBACK;
    } finally {
      connecting = false;
      retry.disabled = false;
      if (!panel.hidden) retry.focus();
    }
  }

  retry.addEventListener('click', connect);
  connect();
})();
