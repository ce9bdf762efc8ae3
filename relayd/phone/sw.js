// Fernpaste service worker: makes the page installable and opens it without a network, and
// takes the share sheet's images to the page, which seals them before they leave the phone.
// Uploads and the API always go to the relay.
'use strict';

var SHELL = 'fernpaste-shell-v2';
var SHARED = 'fernpaste-shared';
var FILES = ['/', '/app.js', '/app.css', '/manifest.webmanifest', '/icons/icon-192.png',
  '/seal.js'];

// The share target's post: its images are kept in this origin's own storage and the page
// opens to send them, so that they are sealed like any other (relayd's /share cannot seal).
function keepShared(request) {
  return request.formData().then(function (form) {
    var files = form.getAll('images').filter(function (file) { return typeof file === 'object'; });
    return caches.open(SHARED).then(function (cache) {
      return cache.keys().then(function (old) {
        return Promise.all(old.map(function (request) { return cache.delete(request); }));
      }).then(function () {
        return Promise.all(files.map(function (file, i) {
          return cache.put('/shared/' + i, new Response(file, { headers: {
            'Content-Type': file.type || 'application/octet-stream',
            'X-File-Name': encodeURIComponent(file.name || 'image')
          } }));
        }));
      });
    });
  }).then(function () { return Response.redirect('/?shared=1', 303); });
}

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
  if (request.method === 'POST' && url.origin === self.location.origin && url.pathname === '/share') {
    // Should keeping fail, the page opens empty: never a readable copy to the relay instead.
    event.respondWith(keepShared(request).catch(function () { return Response.redirect('/', 303); }));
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
