// Opens Kestrova's pyramids in the viewers people use, in headless Chromium: OpenSeadragon reads
// the Deep Zoom .dzi and the IIIF info.json, Leaflet the xyz tiles. Each view is compared with
// the picture scaled the same way (PSNR at least 30 dB), at the home view and at full size.
//
//   node viewers_test.mjs KESTROVA_SPLIT WORK_FOLDER
//
// Exits 77 (a skip, for CTest) when Chromium or the viewers' npm packages are not installed.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, 'node_modules');
const chromium = '/usr/bin/chromium';
const [splitProgram, work] = process.argv.slice(2);
const kSkip = 77;
const kMinPsnr = 30;
const kViewWidth = 800;
const kViewHeight = 600;

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(kSkip);
}

if (!fs.existsSync(chromium)) {
  skip(`no ${chromium} (scripts/setup.sh --tests installs Debian's chromium)`);
}
for (const name of ['openseadragon', 'leaflet', 'playwright-core']) {
  if (!fs.existsSync(path.join(modules, name))) {
    skip(`no ${name} in ${modules} (scripts/setup.sh --tests runs npm ci there)`);
  }
}
const { chromium: playwright } = await import(path.join(modules, 'playwright-core', 'index.mjs'));

// ---- pictures as RGB bytes ----

// Blocks of 125 pixels in many colours under soft gradients, photo-like (no hard edge but the
// blocks'): a tile out of place shows as a block out of line, and the colours tell the levels
// apart.
function TestPicture(width, height) {
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const block = Math.floor(x / 125) * 7 + Math.floor(y / 125) * 13;
      const at = (y * width + x) * 3;
      pixels[at] = 30 + ((block * 53) % 120) + Math.round((60 * x) / width);
      pixels[at + 1] = 30 + ((block * 97) % 120) + Math.round((60 * y) / height);
      pixels[at + 2] = 30 + ((block * 151) % 120) + Math.round(50 + 50 * Math.sin((x + y) / 90));
    }
  }
  return { width, height, pixels };
}

function Crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; ++k) {
      crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
    }
  }
  return ~crc >>> 0;
}

function PngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(Crc32(body));
  return Buffer.concat([length, body, crc]);
}

function EncodePng({ width, height, pixels }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bits
  header[9] = 2;  // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; ++y) {
    pixels.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    PngChunk('IHDR', header),
    PngChunk('IDAT', zlib.deflateSync(rows)),
    PngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// The screenshots Chromium takes: 8-bit RGB or RGBA, not interlaced. Returns RGB.
function DecodePng(file) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < file.length) {
    const length = file.readUInt32BE(at);
    const type = file.toString('latin1', at + 4, at + 8);
    const body = file.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) {
        throw new Error('unexpected screenshot format');
      }
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; ++i) {
      const value = raw[y * (stride + 1) + 1 + i];
      const left = i >= channels ? rows[y * stride + i - channels] : 0;
      const up = y > 0 ? rows[(y - 1) * stride + i] : 0;
      const upLeft = y > 0 && i >= channels ? rows[(y - 1) * stride + i - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const pa = Math.abs(p - left);
        const pb = Math.abs(p - up);
        const pc = Math.abs(p - upLeft);
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      rows[y * stride + i] = (value + predicted) & 0xff;
    }
  }
  const pixels = Buffer.alloc(width * height * 3);
  for (let p = 0; p < width * height; ++p) {
    rows.copy(pixels, p * 3, p * channels, p * channels + 3);
  }
  return { width, height, pixels };
}

// The picture's part [x, x + width) x [y, y + height) in picture pixels, scaled to
// outWidth x outHeight by the mean of the pixels each output pixel covers.
function Scaled(picture, x, y, width, height, outWidth, outHeight) {
  const out = Buffer.alloc(outWidth * outHeight * 3);
  const sx = width / outWidth;
  const sy = height / outHeight;
  for (let oy = 0; oy < outHeight; ++oy) {
    const y0 = y + oy * sy;
    const y1 = y0 + sy;
    for (let ox = 0; ox < outWidth; ++ox) {
      const x0 = x + ox * sx;
      const x1 = x0 + sx;
      const sums = [0, 0, 0];
      let weight = 0;
      for (let py = Math.floor(y0); py < Math.ceil(y1); ++py) {
        const wy = Math.min(py + 1, y1) - Math.max(py, y0);
        for (let px = Math.floor(x0); px < Math.ceil(x1); ++px) {
          const w = wy * (Math.min(px + 1, x1) - Math.max(px, x0));
          const at = (Math.min(py, picture.height - 1) * picture.width +
                      Math.min(px, picture.width - 1)) * 3;
          for (let c = 0; c < 3; ++c) sums[c] += picture.pixels[at + c] * w;
          weight += w;
        }
      }
      for (let c = 0; c < 3; ++c) out[(oy * outWidth + ox) * 3 + c] = Math.round(sums[c] / weight);
    }
  }
  return { width: outWidth, height: outHeight, pixels: out };
}

// PSNR in dB of the screenshot's part at (left, top) against the reference of the same size.
function Psnr(shot, left, top, reference) {
  let squares = 0;
  for (let y = 0; y < reference.height; ++y) {
    for (let x = 0; x < reference.width; ++x) {
      for (let c = 0; c < 3; ++c) {
        const d = shot.pixels[((top + y) * shot.width + left + x) * 3 + c] -
                  reference.pixels[(y * reference.width + x) * 3 + c];
        squares += d * d;
      }
    }
  }
  const mse = squares / (reference.width * reference.height * 3);
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

// ---- the pyramids and the pages ----

function Split(args) {
  const result = spawnSync(splitProgram, ['-q', ...args], { encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`kestrova-split ${args.join(' ')}: ${result.stderr}`);
  }
  return result.stdout;
}

const kPage = (head, script) => `<!DOCTYPE html>
<html><head><meta charset="utf-8">${head}
<style>html, body { margin: 0; background: #000; }
#view { width: ${kViewWidth}px; height: ${kViewHeight}px; background: #000; }</style>
</head><body><div id="view"></div><script>${script}</script></body></html>`;

function OpenSeadragonPage(tileSource) {
  return kPage('<script src="/modules/openseadragon/build/openseadragon/openseadragon.min.js">' +
               '</script>', `
  window.viewer = OpenSeadragon({
    id: 'view', tileSources: ${JSON.stringify(tileSource)}, drawer: 'canvas',
    showNavigationControl: false, animationTime: 0, blendTime: 0, immediateRender: false,
    springStiffness: 100, imageLoaderLimit: 8, visibilityRatio: 1, minZoomImageRatio: 0.1 });
  window.fullyLoaded = false;
  viewer.addHandler('open', () => {
    const item = viewer.world.getItemAt(0);
    item.addHandler('fully-loaded-change', (e) => { window.fullyLoaded = e.fullyLoaded; });
  });
  window.openFailed = '';
  viewer.addHandler('open-failed', (e) => { window.openFailed = e.message || 'open failed'; });`);
}

function LeafletPage(maxZoom) {
  return kPage('<link rel="stylesheet" href="/modules/leaflet/dist/leaflet.css">' +
               '<script src="/modules/leaflet/dist/leaflet.js"></script>', `
  window.map = L.map('view', { crs: L.CRS.Simple, zoomControl: false, attributionControl: false,
                               fadeAnimation: false, zoomAnimation: false, minZoom: 0,
                               maxZoom: ${maxZoom} });
  window.tiles = L.tileLayer('pic/{z}/{x}/{y}.jpg', { tileSize: 256, noWrap: true,
                                                     minZoom: 0, maxZoom: ${maxZoom} });
  tiles.addTo(map);`);
}

function Serve(root) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
                  '.json': 'application/json', '.xml': 'application/xml', '.dzi': 'application/xml',
                  '.jpg': 'image/jpeg', '.png': 'image/png' };
  const server = http.createServer((request, response) => {
    const url = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    const file = url.startsWith('/modules/') ? path.join(modules, url.slice('/modules/'.length))
                                             : path.join(root, url);
    const inside = file.startsWith(root + path.sep) || file.startsWith(modules + path.sep);
    if (!inside || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function WaitFor(page, condition, what) {
  try {
    await page.waitForFunction(condition, null, { timeout: 60000, polling: 100 });
  } catch (error) {
    throw new Error(`${what}: ${error.message}`);
  }
  // A frame more, so what was loaded is drawn.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
    requestAnimationFrame(resolve))));
}

let shots = 0;
async function Screenshot(page) {
  const png = await page.locator('#view').screenshot();
  fs.writeFileSync(path.join(work, `view-${++shots}.png`), png);
  return DecodePng(png);
}

const failures = [];
function Check(name, psnr, shot, left, top, reference) {
  if (process.env.KESTROVA_DEBUG_SHIFT && shot) {
    for (const [dx, dy] of [[-1, 0], [1, 0], [0, -1], [0, 1]]) {
      const r = { width: reference.width - 2, height: reference.height - 2, pixels: Buffer.alloc((reference.width - 2) * (reference.height - 2) * 3) };
      for (let y = 0; y < r.height; ++y) reference.pixels.copy(r.pixels, y * r.width * 3, ((y + 1) * reference.width + 1) * 3, ((y + 1) * reference.width + 1 + r.width) * 3);
      console.log(`  shift ${dx},${dy}: ${Psnr(shot, left + 1 + dx, top + 1 + dy, r).toFixed(1)}`);
    }
  }
  const verdict = psnr >= kMinPsnr ? 'ok' : 'FAILED';
  console.log(`${verdict}: ${name}: PSNR ${psnr.toFixed(1)} dB (at least ${kMinPsnr})`);
  if (psnr < kMinPsnr) failures.push(name);
}

// OpenSeadragon at its home view (the whole picture fitted) and at full size around the
// picture's centre.
async function CheckOpenSeadragon(page, base, name, tileSource, picture) {
  await page.goto(`${base}/${tileSource.page}`);
  await WaitFor(page, () => window.fullyLoaded || window.openFailed, `${name} home view`);
  const failed = await page.evaluate(() => window.openFailed);
  if (failed) throw new Error(`${name}: ${failed}`);
  // Where the viewer drew the picture, in the element's pixels.
  const box = await page.evaluate(() => {
    const item = viewer.world.getItemAt(0);
    const r = viewer.viewport.viewportToViewerElementRectangle(
      item.imageToViewportRectangle(0, 0, item.source.dimensions.x, item.source.dimensions.y));
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  const left = Math.ceil(box.x);
  const top = Math.ceil(box.y);
  const width = Math.floor(box.x + box.width) - left;
  const height = Math.floor(box.y + box.height) - top;
  const scale = picture.width / box.width;
  let shot = await Screenshot(page);
  Check(`${name}, home view`, Psnr(shot, left, top, Scaled(
    picture, (left - box.x) * scale, (top - box.y) * scale, width * scale, height * scale,
    width, height)));

  // One picture pixel to one screen pixel, the view's top left on a whole pixel.
  const origin = { x: Math.round(picture.width / 2 - kViewWidth / 2),
                   y: Math.round(picture.height / 2 - kViewHeight / 2) };
  await page.evaluate(({ x, y, w, h }) => {
    window.fullyLoaded = false;
    const item = viewer.world.getItemAt(0);
    viewer.viewport.fitBounds(item.imageToViewportRectangle(x, y, w, h), true);
  }, { x: origin.x, y: origin.y, w: kViewWidth, h: kViewHeight });
  await WaitFor(page, () => window.fullyLoaded, `${name} at full size`);
  shot = await Screenshot(page);
  Check(`${name}, full size`, Psnr(shot, 0, 0, Scaled(
    picture, origin.x, origin.y, kViewWidth, kViewHeight, kViewWidth, kViewHeight)));
}

// Leaflet at zoom `zoom` with the picture's pixel (x, y) of that zoom at the view's top left.
async function CheckLeaflet(page, base, picture, maxZoom, zoom, x, y, name) {
  await page.goto(`${base}/xyz/index.html`);
  await page.evaluate(({ zoom, x, y, w, h }) => {
    map.setView(map.unproject([x + w / 2, y + h / 2], zoom), zoom, { animate: false });
  }, { zoom, x, y, w: kViewWidth, h: kViewHeight });
  await WaitFor(page, () => !tiles.isLoading(), `${name}`);
  const shot = await Screenshot(page);
  const factor = 2 ** (maxZoom - zoom);
  const width = Math.min(kViewWidth, Math.floor(picture.width / factor) - x);
  const height = Math.min(kViewHeight, Math.floor(picture.height / factor) - y);
  Check(name, Psnr(shot, 0, 0, Scaled(picture, x * factor, y * factor, width * factor,
                                      height * factor, width, height)));
}

// ---- the run ----

fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
const picture = TestPicture(2000, 1500);
const input = path.join(work, 'pic.png');
fs.writeFileSync(input, EncodePng(picture));

for (const layout of ['deepzoom', 'iiif', 'xyz']) {
  Split(['--pyramid', layout, '-o', path.join(work, layout), input]);
}
const xyzPlan = JSON.parse(Split(['--pyramid', 'xyz', '--dry-run', '--json', input])
  .split('\n')[0]);
const maxZoom = xyzPlan.pyramid.levels[0].level;
fs.writeFileSync(path.join(work, 'deepzoom', 'index.html'), OpenSeadragonPage('pic.dzi'));
// The IIIF id is relative ("pic"), so the page lies beside the pyramid's folder.
fs.writeFileSync(path.join(work, 'iiif', 'index.html'), OpenSeadragonPage('pic/info.json'));
fs.writeFileSync(path.join(work, 'xyz', 'index.html'), LeafletPage(maxZoom));

const server = await Serve(fs.realpathSync(work));
const base = `http://127.0.0.1:${server.address().port}`;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrova-chromium-'));
const browser = await playwright.launchPersistentContext(profile, {
  executablePath: chromium,
  headless: true,
  viewport: { width: 1000, height: 800 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  const notFound = [];
  page.on('response', (response) => {
    if (response.status() === 404) notFound.push(response.url());
  });
  await CheckOpenSeadragon(page, base, 'OpenSeadragon, Deep Zoom',
                           { page: 'deepzoom/index.html' }, picture);
  await CheckOpenSeadragon(page, base, 'OpenSeadragon, IIIF 3.0', { page: 'iiif/index.html' },
                           picture);
  // Home: a zoom at which the whole picture fits the view.
  let home = maxZoom;
  while (home > 0 && (picture.width / 2 ** (maxZoom - home) > kViewWidth ||
                      picture.height / 2 ** (maxZoom - home) > kViewHeight)) {
    --home;
  }
  await CheckLeaflet(page, base, picture, maxZoom, home, 0, 0, 'Leaflet, xyz, home view');
  await CheckLeaflet(page, base, picture, maxZoom, maxZoom, 600, 450, 'Leaflet, xyz, full size');
  // The viewers ask only for tiles that exist (Leaflet past the picture's edge excepted).
  const missing = notFound.filter((url) => !url.includes('/xyz/'));
  if (missing.length > 0) {
    console.log(`FAILED: tiles asked for but not there: ${missing.slice(0, 5).join(' ')}`);
    failures.push('missing tiles');
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
console.log(`${failures.length === 0 ? 'all views match' : `${failures.length} failed`}`);
process.exit(failures.length === 0 ? 0 : 1);
