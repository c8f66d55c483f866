// Start-up timing, run at the start of every top-level workspace document. Tells the desktop
// program that the workspace document has started (which stops its load watchdog) and hands
// the time already spent loading to the workspace's styles, so its own progress animation can
// continue where the start page's left off.
(() => {
  'use strict';

  const WORKSPACE_ORIGIN = '__ZQ_NATIVE_ORIGIN__';
  const MAX_AGE_MS = 60000;
  const ANIMATION_MS = 720;

  if (window.top !== window || window.location.origin !== WORKSPACE_ORIGIN) return;
  const bridge = window.__BRELVANTA__;
  if (!bridge || typeof bridge.invoke !== 'function') return;

  const mark = (elapsed) => {
    const root = document.documentElement;
    root.dataset.nativeStartup = 'true';
    root.style.setProperty('--ZQ-native-startup-elapsed', `${-Math.min(ANIMATION_MS, elapsed)}ms`);
  };

  window.__BRELVANTA_NATIVE_STARTUP__ = new Promise((resolve) => resolve(bridge.invoke('desktop_workspace_ready')))
    .then((startedAt) => {
      const elapsed = Date.now() - startedAt;
      if (!Number.isSafeInteger(startedAt) || startedAt <= 0 || elapsed < 0 || elapsed > MAX_AGE_MS) {
        return null;
      }
      if (document.documentElement) mark(elapsed);
      else document.addEventListener('DOMContentLoaded', () => mark(elapsed), { once: true });
      return startedAt;
    })
    .catch(() => null);
})();
