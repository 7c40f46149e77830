'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { startServer, control } = require('../test-support/helpers');
const { DEFAULT_GIF_API_KEY } = require('../lib/outside');

async function world(t) {
  const server = await startServer();
  t.after(() => server.close());
  return server;
}

const get = (server, path, headers = {}) => fetch(`${server.baseUrl}${path}`, { headers });

// Width, height and the RGB bytes of a tile's first row, read back from the PNG.
function readPng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const width = bytes.readUInt32BE(16);
  const height = bytes.readUInt32BE(20);
  let offset = 8;
  const idat = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString('ascii', offset + 4, offset + 8);
    if (type === 'IDAT') idat.push(bytes.subarray(offset + 8, offset + 8 + length));
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  assert.equal(raw.length, height * (1 + width * 3));
  return { width, height, raw };
}

test('outside: tiles are 256-pixel PNGs, the same bytes for the same tile, and only for tiles that exist', async (t) => {
  const server = await world(t);
  const first = await get(server, '/tiles/13/4400/2686.png', { 'User-Agent': 'tolvic_map (test)' });
  assert.equal(first.status, 200);
  assert.equal(first.headers.get('content-type'), 'image/png');
  const bytes = Buffer.from(await first.arrayBuffer());
  const { width, height } = readPng(bytes);
  assert.deepEqual([width, height], [256, 256]);
  const again = Buffer.from(await (await get(server, '/tiles/13/4400/2686.png')).arrayBuffer());
  assert.ok(bytes.equals(again));
  const other = Buffer.from(await (await get(server, '/tiles/13/4401/2686.png')).arrayBuffer());
  assert.ok(!bytes.equals(other), 'neighbouring tiles differ');

  for (const path of ['/tiles/20/0/0.png', '/tiles/2/4/0.png', '/tiles/2/0/4.png', '/tiles/-1/0/0.png', '/tiles/1/0/0.jpg',
    '/tiles/1/0.png', '/tiles/1/a/0.png', '/tiles/1/00000001/0.png']) {
    assert.equal((await get(server, path)).status, 404, path);
  }
  const report = (await control(server, 'GET', 'outside')).body;
  assert.ok(report.userAgents.tiles.includes('tolvic_map (test)'));
  assert.equal(report.counts.tiles, 11);
});

test('outside: place search finds the list\'s places by every word, at most `limit`, and logs each search', async (t) => {
  const server = await world(t);
  const search = async (q, limit = '6') => {
    const res = await get(server, `/places/search?q=${encodeURIComponent(q)}&format=jsonv2&limit=${limit}`, { 'User-Agent': 'Tolvic Desktop/1.0' });
    assert.equal(res.status, 200);
    return res.json();
  };
  const ber = await search('Ber');
  assert.deepEqual(ber.map((p) => p.display_name.split(',')[0]), ['Berlin', 'Bern', 'Bergen', 'Bergamo', 'Berkeley']);
  assert.equal(typeof ber[0].lat, 'string');
  assert.equal((await search('Ber', '2')).length, 2);
  assert.deepEqual((await search('new york')).map((p) => p.display_name), ['New York, United States']);
  assert.deepEqual(await search('nowhere at all'), []);
  const report = (await control(server, 'GET', 'outside')).body;
  assert.deepEqual(report.placeSearches.map((s) => [s.q, s.format, s.limit]),
    [['Ber', 'jsonv2', '6'], ['Ber', 'jsonv2', '2'], ['new york', 'jsonv2', '6'], ['nowhere at all', 'jsonv2', '6']]);
  assert.deepEqual(report.userAgents.places, ['Tolvic Desktop/1.0']);
});

test('outside: place search answers badly when told to', async (t) => {
  const server = await world(t);
  const answer = async (places) => {
    assert.equal((await control(server, 'POST', 'outside', { places })).status, 200);
    return get(server, '/places/search?q=Berlin&format=jsonv2&limit=6');
  };
  assert.equal((await answer({ answer: 'status', status: 503 })).status, 503);
  assert.equal((await answer({ answer: 'notJson' })).headers.get('content-type'), 'text/html');
  assert.ok(!Array.isArray(await (await answer({ answer: 'notArray' })).json()));
  const bad = await (await answer({ answer: 'badCoordinates' })).json();
  assert.deepEqual(bad.map((p) => p.display_name).slice(-1), ['Berlin, Germany']);
  assert.equal(bad.length, 6);
  const numbers = await (await answer({ answer: 'numbers' })).json();
  assert.deepEqual(numbers, [{ lat: 52.5170365, lon: 13.3888599 }]);
  assert.ok((await (await answer({ answer: 'huge' })).arrayBuffer()).byteLength > 1024 * 1024);
  const started = Date.now();
  assert.equal((await answer({ answer: 'ok', delayMs: 150 })).status, 200);
  assert.ok(Date.now() - started >= 140);
  assert.equal((await control(server, 'POST', 'outside', { places: { answer: 'sometimes' } })).status, 400);
});

test('outside: GIF search needs the key, filters by title, pages, and its media are the fixtures', async (t) => {
  const server = await world(t);
  const key = DEFAULT_GIF_API_KEY;
  const denied = await get(server, '/gifs/v1/gifs/search?api_key=wrong&q=ball&rating=g&lang=en');
  assert.equal(denied.status, 401);
  const found = await (await get(server, `/gifs/v1/gifs/search?api_key=${key}&q=ball&rating=g&lang=en&limit=10`)).json();
  assert.deepEqual(found.data.map((g) => g.id), ['tolvicBounce04']);
  const trending = await (await get(server, `/gifs/v1/gifs/trending?api_key=${key}&rating=g&limit=2&offset=1`)).json();
  assert.deepEqual(trending.data.map((g) => g.id), ['tolvicWave02', 'tolvicBlink03']);
  assert.equal(trending.pagination.total_count, 4);

  const media = await get(server, `/gifs/media/tolvicBounce04/giphy.gif`, { 'User-Agent': 'player' });
  assert.equal(media.status, 200);
  assert.equal(media.headers.get('content-type'), 'image/gif');
  assert.equal(Buffer.from(await media.arrayBuffer()).toString('ascii', 0, 6), 'GIF89a');
  for (const path of ['/gifs/media/unknown/giphy.gif', '/gifs/media/tolvicBounce04/other.gif', '/gifs/media/../giphy.gif']) {
    assert.equal((await get(server, path)).status, 404, path);
  }
  const report = (await control(server, 'GET', 'outside')).body;
  assert.deepEqual(report.gifSearches.map((s) => [s.endpoint, s.q, s.rating, s.lang]),
    [['search', 'ball', 'g', 'en'], ['search', 'ball', 'g', 'en'], ['trending', null, 'g', null]]);
  assert.deepEqual(report.userAgents.gifMedia.sort(), ['node', 'player'].sort());
});

test('outside: the help pages exist and the log can be forgotten', async (t) => {
  const server = await world(t);
  for (const page of ['get-in-touch', 'faq', 'privacy-policy', 'terms-and-conditions']) {
    assert.equal((await get(server, `/help/${page}`)).status, 200, page);
  }
  assert.equal((await get(server, '/help/other')).status, 404);
  const forgotten = (await control(server, 'POST', 'outside', { reset: true })).body;
  assert.deepEqual(forgotten.counts, { tiles: 0, places: 0, gifSearch: 0, gifMedia: 0, help: 0 });
});
