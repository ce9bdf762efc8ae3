// Fernpaste service worker: makes the page installable and opens it without a network.
// Uploads and the API always go to the relay. The share target's images wait here for the
// page, which shows the room they go to, seals them for that room and sends them with its key.
'use strict';

var SHELL = 'fernpaste-shell-v3';
var SHARED = 'fernpaste-shared';
var FILES = ['/', '/imageHeader.js', '/app.js', '/app.css', '/manifest.webmanifest', '/icons/icon-192.png',
  '/seal.js'];

self.addEventListener('install', function (event) {
  event.waitUntil(caches.open(SHELL).then(function (cache) { return cache.addAll(FILES); })
    .then(function () { return self.skipWaiting(); }));
});

self.addEventListener('activate', function (event) {
  event.waitUntil(caches.keys().then(function (keys) {
    return Promise.all(keys.filter(function (key) { return key !== SHELL && key !== SHARED; })
      .map(function (key) { return caches.delete(key); }));
  }).then(function () { return self.clients.claim(); }));
});

self.addEventListener('fetch', function (event) {
  var request = event.request;
  var url = new URL(request.url);
  if (request.method === 'POST' && url.origin === self.location.origin &&
      url.pathname === '/share') {
    event.respondWith(keepShared(request));
    return;
  }
  if (request.method !== 'GET' || url.origin !== self.location.origin ||
      url.pathname.indexOf('/api/') === 0) {
    return; // the network, untouched
  }
  if (request.mode === 'navigate') {
    // The page fresh from the relay (it fills in the room); the saved one when offline.
    event.respondWith(fetch(request).catch(function () { return caches.match('/'); }));
    return;
  }
  if (FILES.indexOf(url.pathname) >= 0) {
    event.respondWith(fetch(request).then(function (response) {
      var copy = response.clone();
      if (response.ok) caches.open(SHELL).then(function (cache) { cache.put(request, copy); });
      return response;
    }).catch(function () { return caches.match(request); }));
  }
});

// Keeps the shared images (the last share only) and opens the page that seals and sends
// them. Should that fail, the page opens empty: the relay's /share cannot seal, so it never
// gets a readable copy instead.
function keepShared(request) {
  return request.formData().then(function (form) {
    var files = form.getAll('images').filter(function (item) { return typeof item !== 'string'; });
    return caches.delete(SHARED).then(function () { return caches.open(SHARED); })
      .then(function (cache) {
        return files.reduce(function (chain, file, i) {
          return chain.then(function () {
            return cache.put(new Request('/shared/' + i), new Response(file, { headers: {
              'Content-Type': file.type || 'application/octet-stream',
              'X-Name': encodeURIComponent(file.name || '') } }));
          });
        }, Promise.resolve());
      })
      .then(function () { return Response.redirect('/?shared=' + files.length, 303); });
  }).catch(function () { return Response.redirect('/', 303); });
}
