// The viewer needs no service worker; this one is a no-op so that a browser that asks for it
// finds nothing to install.
self.addEventListener("install", () => self.skipWaiting());
