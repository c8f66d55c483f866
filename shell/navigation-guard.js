// Navigation guard, run at the start of every top-level document of the main window. Links,
// history changes and window.open calls that would leave the workspace are handed to the
// desktop program, which opens them in the default browser only right after a user gesture.
// The program checks every URL again; this script only routes.
(() => {
  'use strict';

  const WORKSPACE_ORIGIN = '__ZQ_NATIVE_ORIGIN__';
  // The program serves its start page as brelvanta://localhost/.
  const ASSET_SCHEME = 'brelvanta:';
  const INTENT_LIFE_MS = 15000;
  const LINK_ERROR = 'This link could not be opened. Check your default browser and try again.';
  const PUBLIC_PATHS = ['/help', '/contact', '/terms', '/privacy', '/cookies', '/vkm/download'];

  let here;
  try {
    here = new URL(window.location.href);
  } catch {
    return;
  }
  const onStartPage = here.protocol === ASSET_SCHEME && here.hostname === 'localhost'
    && here.port === '' && here.username === '' && here.password === '' && here.search === ''
    && (here.pathname === '/' || here.pathname === '/index.html');
  if (window.top !== window || (here.origin !== WORKSPACE_ORIGIN && !onStartPage)) return;

  const bridge = () => {
    const candidate = window.__BRELVANTA__;
    return candidate && typeof candidate.invoke === 'function' ? candidate : null;
  };
  const call = (target, name, args) => {
    try {
      return Promise.resolve(target.invoke(name, args));
    } catch (error) {
      return Promise.reject(error);
    }
  };

  // Every trusted gesture asks for a fresh intent; the program keeps only the newest.
  let pendingIntent = null;
  let intentAskedAt = 0;
  const onGesture = (event) => {
    if (!event.isTrusted) return;
    if (event.type === 'keydown') {
      const key = event.key;
      const activates = key === 'Enter' || key === ' ';
      const historyKey = event.altKey && (key === 'ArrowLeft' || key === 'ArrowRight');
      if (!activates && !historyKey) return;
    }
    const target = bridge();
    if (!target) return;
    intentAskedAt = performance.now();
    pendingIntent = call(target, 'desktop_begin_navigation').catch(() => null);
  };
  for (const type of ['click', 'auxclick', 'keydown']) {
    document.addEventListener(type, onGesture, true);
  }

  // null: not a URL; otherwise the absolute URL and whether it must leave the window.
  const classify = (value) => {
    let url;
    try {
      url = new URL(String(value), window.location.href);
    } catch {
      return null;
    }
    if (url.protocol === 'blob:' || url.protocol === 'data:') return { url, external: false };
    const path = url.pathname.replace(/\/+$/, '');
    const external = url.origin !== WORKSPACE_ORIGIN || PUBLIC_PATHS.includes(path)
      || path === '/demo' || path.startsWith('/demo/');
    return { url, external };
  };

  const openExternal = (url) => {
    const target = bridge();
    if (!target || !pendingIntent || performance.now() - intentAskedAt > INTENT_LIFE_MS) return;
    const intent = pendingIntent;
    pendingIntent = null;
    intent
      .then((id) => {
        if (typeof id !== 'string' || id === '') throw new Error('no intent');
        return call(target, 'desktop_open_external', { url: url.href, intent: id });
      })
      .catch(() => {
        window.dispatchEvent(new CustomEvent('ZQ-desktop-link-error', { detail: LINK_ERROR }));
      });
  };

  const onLinkClick = (event) => {
    if (event.button !== 0 && event.button !== 1) return;
    const anchor = event.composedPath().find(
      (node) => node.nodeType === Node.ELEMENT_NODE && node.tagName === 'A' && node.hasAttribute('href'),
    );
    if (!anchor || anchor.hasAttribute('download')) return;
    const decision = classify(anchor.href);
    if (!decision) return;
    if (decision.external) {
      event.preventDefault();
      event.stopImmediatePropagation();
      openExternal(decision.url);
    } else if (anchor.target.toLowerCase() === '_blank' && decision.url.origin === WORKSPACE_ORIGIN) {
      event.preventDefault();
      event.stopImmediatePropagation();
      window.location.assign(decision.url.href);
    }
  };
  document.addEventListener('click', onLinkClick, true);
  document.addEventListener('auxclick', onLinkClick, true);

  let lastWorkspaceUrl = here.href;
  for (const name of ['pushState', 'replaceState']) {
    const original = history[name];
    history[name] = function (state, title, url) {
      if (url === undefined || url === null) return original.apply(this, arguments);
      const decision = classify(url);
      if (decision && decision.external) {
        openExternal(decision.url);
        return undefined;
      }
      const result = original.apply(this, arguments);
      if (decision && decision.url.origin === WORKSPACE_ORIGIN) lastWorkspaceUrl = decision.url.href;
      return result;
    };
  }

  window.addEventListener(
    'popstate',
    (event) => {
      const decision = classify(window.location.href);
      if (!decision) return;
      if (decision.external) {
        event.stopImmediatePropagation();
        openExternal(decision.url);
        window.location.replace(lastWorkspaceUrl);
      } else if (decision.url.origin === WORKSPACE_ORIGIN) {
        lastWorkspaceUrl = decision.url.href;
      }
    },
    true,
  );

  const originalOpen = window.open;
  window.open = function (url, target, features) {
    if (url === undefined || url === null || url === '') return originalOpen.apply(window, arguments);
    const decision = classify(url);
    if (!decision) return null;
    if (decision.external) {
      openExternal(decision.url);
      return null;
    }
    if (decision.url.origin === WORKSPACE_ORIGIN) {
      window.location.assign(decision.url.href);
      return null;
    }
    return originalOpen.call(window, url, target, features);
  };
})();
