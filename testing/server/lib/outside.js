'use strict';
// Stand-ins for the outside services the client uses besides the API server, so that a local run
// and the tests need no internet: map tiles, place search, GIF search and GIF media, help pages.
// Every answer is deterministic. The User-Agent of every request is noted per service, and the
// place and GIF searches are logged with their parameters and arrival times (control interface).
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const GIF_FIXTURES = path.join(__dirname, '..', 'fixtures', 'gifs');
// The local configuration's GIF API key (assets/env/prod.json).
const DEFAULT_GIF_API_KEY = 'TolvicLocalGifServiceKey20260101';
const MAX_TILE_ZOOM = 19;
const MAX_LOGGED = 500;

// The places /search knows: a few cities, enough for a search to find one or several.
const PLACES = [
  ['52.5170365', '13.3888599', 'Berlin, Germany'],
  ['46.9482713', '7.4514512', 'Bern, Bern-Mittelland administrative district, Bern, Switzerland'],
  ['60.3943055', '5.3259192', 'Bergen, Vestland, Norway'],
  ['45.6944947', '9.6698727', 'Bergamo, Lombardy, Italy'],
  ['37.8708393', '-122.2728639', 'Berkeley, Alameda County, California, United States'],
  ['48.8534951', '2.3483915', 'Paris, Ile-de-France, Metropolitan France, France'],
  ['51.5074456', '-0.1277653', 'London, Greater London, England, United Kingdom'],
  ['40.7127281', '-74.0060152', 'New York, United States'],
  ['35.6768601', '139.7638947', 'Tokyo, Japan'],
  ['-33.8698439', '151.2082848', 'Sydney, New South Wales, Australia'],
  ['39.0119020', '-98.4842465', 'Kansas, United States'],
  ['64.1459810', '-21.9422367', 'Reykjavik, Capital Region, Iceland'],
];

const GIFS = [
  { id: 'tolvicSpinner01', title: 'spinner loading ring' },
  { id: 'tolvicWave02', title: 'wave bars music' },
  { id: 'tolvicBlink03', title: 'blink face wink hello' },
  { id: 'tolvicBounce04', title: 'bounce ball happy' },
];

const HELP_PAGES = {
  'get-in-touch': 'Contact Us',
  faq: 'Frequently Asked Questions',
  'privacy-policy': 'Privacy Policy',
  'terms-and-conditions': 'Terms of Use',
};

// The ways /search can be told to answer badly (POST /__control/outside {places: {answer}}).
const PLACE_ANSWERS = ['ok', 'status', 'notJson', 'notArray', 'badCoordinates', 'numbers', 'huge', 'hang'];

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A 256 x 256 RGB PNG: land in a shade of its own per tile, a water patch on some tiles, grid
// lines every 64 pixels and a darker edge, so that the tiles of a map can be told apart.
function tilePng(z, x, y) {
  const size = 256;
  const seed = (z * 73856093) ^ (x * 19349663) ^ (y * 83492791);
  const shade = 226 + (Math.abs(seed) % 16);
  const water = Math.abs(seed) % 5 === 0;
  const raw = Buffer.alloc(size * (1 + size * 3));
  for (let row = 0; row < size; row += 1) {
    const offset = row * (1 + size * 3);
    raw[offset] = 0;
    for (let col = 0; col < size; col += 1) {
      let r = shade;
      let g = shade - 4;
      let b = shade - 14;
      if (water && row > 96 && row < 200 && col > 40 + (row % 24) && col < 220) {
        r = 170; g = 205; b = 235;
      }
      if (row % 64 === 0 || col % 64 === 0) {
        r -= 18; g -= 18; b -= 18;
      }
      if (row === size - 1 || col === size - 1) {
        r = 160; g = 160; b = 160;
      }
      const p = offset + 1 + col * 3;
      raw[p] = r;
      raw[p + 1] = g;
      raw[p + 2] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', zlib.deflateSync(raw, { level: 6 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

function send(res, status, body, type) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  res.writeHead(status, { 'Content-Type': type || 'application/json', 'Content-Length': bytes.length });
  res.end(bytes);
}

const escapeHtml = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

class OutsideServices {
  constructor({ gifApiKey = DEFAULT_GIF_API_KEY } = {}) {
    this.gifApiKey = gifApiKey;
    this.tiles = new Map();
    this.gifBytes = new Map(GIFS.map((g) => [g.id, fs.readFileSync(path.join(GIF_FIXTURES, `${g.id}.gif`))]));
    this.reset();
  }

  reset() {
    this.placeAnswer = { answer: 'ok', status: 500, delayMs: 0 };
    this.userAgents = { tiles: new Set(), places: new Set(), gifSearch: new Set(), gifMedia: new Set(), help: new Set() };
    this.counts = { tiles: 0, places: 0, gifSearch: 0, gifMedia: 0, help: 0 };
    this.placeSearches = [];
    this.gifSearches = [];
    this.hanging = new Set();
  }

  // Answers the request when it is one of the stand-ins' (true), else leaves it (false).
  handle(req, res, url) {
    const parts = url.pathname.split('/').filter(Boolean);
    const service = { tiles: 'tiles', places: 'places', gifs: parts[1] === 'v1' ? 'gifSearch' : 'gifMedia', help: 'help' }[parts[0]];
    if (!service) return false;
    this.counts[service] += 1;
    this.userAgents[service].add(req.headers['user-agent'] ?? '');
    if (req.method !== 'GET') {
      send(res, 405, { error: 'Use GET' });
      return true;
    }
    if (service === 'tiles') this.tile(res, parts);
    else if (service === 'places') this.places(req, res, parts, url);
    else if (service === 'gifSearch') this.gifSearch(res, parts, url);
    else if (service === 'gifMedia') this.gifMedia(res, parts);
    else this.help(res, parts);
    return true;
  }

  tile(res, parts) {
    const match = parts.length === 4 && /^(\d+)\.png$/.exec(parts[3]);
    const numbers = match ? [parts[1], parts[2], match[1]].map((n) => (/^\d{1,7}$/.test(n) ? Number(n) : NaN)) : [];
    const [z, x, y] = numbers;
    if (!match || !Number.isInteger(z) || z > MAX_TILE_ZOOM || !(x < 2 ** z) || !(y < 2 ** z)) {
      send(res, 404, { error: 'No such tile' });
      return;
    }
    const key = `${z}/${x}/${y}`;
    let png = this.tiles.get(key);
    if (!png) {
      png = tilePng(z, x, y);
      if (this.tiles.size >= 1024) this.tiles.delete(this.tiles.keys().next().value);
      this.tiles.set(key, png);
    }
    send(res, 200, png, 'image/png');
  }

  places(req, res, parts, url) {
    if (parts.length !== 2 || parts[1] !== 'search') {
      send(res, 404, { error: 'Not found' });
      return;
    }
    const q = url.searchParams.get('q') ?? '';
    const limit = Math.min(50, Math.max(1, Number(url.searchParams.get('limit')) || 10));
    this.log(this.placeSearches, { q, format: url.searchParams.get('format'), limit: url.searchParams.get('limit'), at: Date.now() });
    const words = q.toLowerCase().split(/\s+/).filter(Boolean);
    const found = words.length === 0 ? [] : PLACES.filter(([, , name]) => words.every((w) => name.toLowerCase().includes(w)));
    const results = found.slice(0, limit).map(([lat, lon, name], i) => ({
      place_id: 1000 + i, lat, lon, name: name.split(',')[0], display_name: name, type: 'city',
    }));
    const { answer, status, delayMs } = this.placeAnswer;
    const reply = () => {
      switch (answer) {
        case 'status': return send(res, status, { error: 'Unavailable' });
        case 'notJson': return send(res, 200, '<html>busy</html>', 'text/html');
        case 'notArray': return send(res, 200, { results });
        case 'badCoordinates': return send(res, 200, [
          { lat: 'north', lon: '13.4', display_name: 'Not a number' },
          { lat: '91', lon: '13.4', display_name: 'Too far north' },
          { lat: '52.5', lon: '-180.5', display_name: 'Too far west' },
          { lat: 'NaN', lon: 'Infinity', display_name: 'Not finite' },
          { lon: '13.4', display_name: 'No latitude' },
          ...results,
        ]);
        case 'numbers': return send(res, 200, results.map(({ lat, lon }) => ({ lat: Number(lat), lon: Number(lon) })));
        case 'huge': return send(res, 200, JSON.stringify(Array.from({ length: 20000 }, (_, i) => ({
          lat: '10', lon: '10', display_name: `Place ${i} ${'x'.repeat(60)}`,
        }))));
        case 'hang':
          this.hanging.add(res);
          res.on('close', () => this.hanging.delete(res));
          return undefined;
        default: return send(res, 200, results);
      }
    };
    if (delayMs > 0) setTimeout(reply, delayMs);
    else reply();
  }

  gifSearch(res, parts, url) {
    const endpoint = parts.slice(1).join('/');
    if (endpoint !== 'v1/gifs/search' && endpoint !== 'v1/gifs/trending') {
      send(res, 404, { meta: { status: 404, msg: 'Not Found' } });
      return;
    }
    const p = url.searchParams;
    this.log(this.gifSearches, {
      endpoint: parts[parts.length - 1], q: p.get('q'), rating: p.get('rating'), lang: p.get('lang'),
      limit: p.get('limit'), offset: p.get('offset'), at: Date.now(),
    });
    if (p.get('api_key') !== this.gifApiKey) {
      send(res, 401, { meta: { status: 401, msg: 'Unauthorized' } });
      return;
    }
    const words = (p.get('q') ?? '').toLowerCase().split(/\s+/).filter(Boolean);
    const found = endpoint.endsWith('trending') ? GIFS : GIFS.filter((g) => words.length > 0 && words.some((w) => g.title.includes(w)));
    const offset = Math.max(0, Number(p.get('offset')) || 0);
    const limit = Math.min(50, Math.max(1, Number(p.get('limit')) || 25));
    const page = found.slice(offset, offset + limit);
    const base = `http://${res.req.headers.host}/gifs`;
    send(res, 200, {
      data: page.map((g) => ({
        type: 'gif', id: g.id, title: g.title, rating: 'g',
        images: {
          fixed_width: { url: `${base}/media/${g.id}/giphy.gif`, width: '96', height: '96' },
          original: { url: `${base}/media/${g.id}/giphy.gif`, width: '96', height: '96' },
        },
      })),
      pagination: { total_count: found.length, count: page.length, offset },
      meta: { status: 200, msg: 'OK' },
    });
  }

  gifMedia(res, parts) {
    const bytes = parts.length === 4 && parts[1] === 'media' && parts[3] === 'giphy.gif' ? this.gifBytes.get(parts[2]) : undefined;
    if (!bytes) {
      send(res, 404, { error: 'No such GIF' });
      return;
    }
    send(res, 200, bytes, 'image/gif');
  }

  help(res, parts) {
    const title = parts.length === 2 ? HELP_PAGES[parts[1]] : undefined;
    if (!title) {
      send(res, 404, 'Not found', 'text/plain');
      return;
    }
    send(res, 200, `<!doctype html><title>${escapeHtml(title)}</title><h1>${escapeHtml(title)}</h1>`
      + '<p>This is the local stand-in for the help pages.</p>', 'text/html; charset=utf-8');
  }

  log(list, entry) {
    list.push(entry);
    if (list.length > MAX_LOGGED) list.splice(0, list.length - MAX_LOGGED);
  }

  // POST /__control/outside: {places: {answer, status?, delayMs?}, reset?}.
  configure(body) {
    if (body.reset) this.reset();
    if (body.places !== undefined) {
      const { answer = 'ok', status = 500, delayMs = 0 } = body.places || {};
      if (!PLACE_ANSWERS.includes(answer)) throw new Error(`places.answer must be one of ${PLACE_ANSWERS.join(', ')}`);
      if (!Number.isInteger(status) || status < 100 || status > 599) throw new Error('places.status must be an HTTP status');
      if (!Number.isInteger(delayMs) || delayMs < 0 || delayMs > 60000) throw new Error('places.delayMs must be 0 to 60000');
      this.placeAnswer = { answer, status, delayMs };
    }
    return this.report();
  }

  report() {
    const agents = Object.fromEntries(Object.entries(this.userAgents).map(([k, v]) => [k, [...v]]));
    return { userAgents: agents, counts: { ...this.counts }, placeSearches: this.placeSearches, gifSearches: this.gifSearches,
      placeAnswer: this.placeAnswer };
  }

  close() {
    for (const res of this.hanging) res.destroy();
    this.hanging.clear();
  }
}

module.exports = { OutsideServices, DEFAULT_GIF_API_KEY, PLACES, GIFS, tilePng };
