// Fernpaste service worker: makes the page installable and opens it without a network.
// Uploads, the share target and the API always go to the relay.
'use strict';

var SHELL = 'fernpaste-shell-v2';
var FILES = ['/', '/imageHeader.js', '/app.js', '/app.css', '/manifest.webmanifest', '/icons/icon-192.png'];

self.addEventListener('install', function (event) {
  event.waitUntil(caches.open(SHELL).then(function (cache) { return cache.addAll(FILES); })
    .then(function () { return self.skipWaiting(); }));
});

self.addEventListener('activate', function (event) {
  event.waitUntil(caches.keys().then(function (keys) {
    return Promise.all(keys.filter(function (key) { return key !== SHELL; })
      .map(function (key) { return caches.delete(key); }));
  }).then(function () { return self.clients.claim(); }));
});

self.addEventListener('fetch', function (event) {
  var request = event.request;
  var url = new URL(request.url);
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
