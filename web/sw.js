// The page's service worker: once the page has been loaded it works offline.
// The page, its core and its worklet are kept at the first visit; anything
// else the page fetches (the Roland's synthesiser and soundfont) is kept the
// first time it is used. Each request goes to the network first, so a newer
// page is taken when the server has one, and to the kept copy when the
// network does not answer.
'use strict';

const CACHE = 'kestravon-v1';
const PAGE = [
    './', 'index.html', 'page.js', 'style.css', 'kestravon.js', 'kestravon.wasm', 'worklet.js',
    'vorlek.mid', 'manifest.webmanifest', 'icon.svg',
];

self.addEventListener('install', (e) => {
    e.waitUntil(caches.open(CACHE).then((c) => c.addAll(PAGE)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (e) => {
    e.waitUntil(caches.keys()
        .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
        .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (e) => {
    const request = e.request;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
    e.respondWith(fetch(request).then((response) => {
        if (response.ok) {
            const copy = response.clone();
            caches.open(CACHE).then((c) => c.put(request, copy));
        }
        return response;
    }, () => caches.match(request, { ignoreSearch: true }).then((kept) => kept || Response.error())));
});
