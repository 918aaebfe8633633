// What the page's tests share: a static file server for build-web/ on
// 127.0.0.1, Debian's chromium driven headless by puppeteer-core (which
// downloads nothing), the program's offline runs, and reading WAV and MIDI
// files.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const SITE = path.join(ROOT, 'build-web');
export const WORK = path.join(SITE, 'test-work');
export const ARTEFACTS = path.join(SITE, 'test-artefacts');
export const PROGRAM = process.env.KESTRAVON_PROGRAM || path.join(ROOT, 'build/kestravon');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const DEMO_SONG = path.join(ROOT, 'songs/vorlek.mid');

const TYPES = {
    '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
    '.mid': 'audio/midi', '.sf2': 'application/octet-stream', '.png': 'image/png',
    '.svg': 'image/svg+xml', '.webmanifest': 'application/manifest+json',
};

// A plain static file server: what any web server does for the page.
export function serve() {
    const server = http.createServer((req, res) => {
        const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
        const file = path.join(SITE, name === '/' ? 'index.html' : name);
        if (!file.startsWith(SITE) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            res.writeHead(404);
            res.end();
            return;
        }
        res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
        fs.createReadStream(file).pipe(res);
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` }));
    });
}

export const FIREFOX = process.env.FIREFOX || '/usr/bin/firefox-esr';

// A PulseAudio server of the tests' own, with one null sink, on a socket in
// `dir`: Firefox plays sound only through a sound server. stop() ends it.
export async function pulseSink(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const socket = path.join(dir, 'native');
    fs.rmSync(socket, { force: true });
    const server = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
        '--log-target=stderr', '-L', 'module-null-sink sink_name=kestravon_tests',
        '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`],
    { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir } });
    let log = '';
    server.stderr.on('data', (d) => { log += d; });
    for (let i = 0; i < 100 && !fs.existsSync(socket); ++i) await new Promise((r) => setTimeout(r, 50));
    if (!fs.existsSync(socket)) {
        server.kill();
        throw new Error(`pulseaudio did not start: ${log}`);
    }
    return {
        server: `unix:${socket}`,
        stop: () => new Promise((resolve) => {
            if (server.exitCode !== null) { resolve(); return; }
            server.once('exit', () => resolve());
            server.kill('SIGTERM');
        }),
    };
}

// Debian's firefox-esr, headless, over WebDriver BiDi, its sound through the
// PulseAudio server `pulse` (its address), or with none (a socket that is not
// there): then no sound can start.
export async function firefox(pulse) {
    return puppeteer.launch({
        browser: 'firefox',
        executablePath: FIREFOX,
        headless: true,
        env: { ...process.env, PULSE_SERVER: pulse || 'unix:/nonexistent/kestravon-no-sound' },
        extraPrefsFirefox: { 'media.autoplay.default': 0, 'media.autoplay.blocking_policy': 0 },
    });
}

export async function browser() {
    return puppeteer.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: ['--headless=new', '--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
    });
}

// A new page on the site, loaded, with `before` run in it before its scripts.
// A new tab. puppeteer-core 24.9 now and then loses the session of a tab it
// is opening while the page's service worker stops (the last tab of its
// site has just closed): the browser then answers "Session with given id not
// found", and the tab is asked for again.
export async function newTab(b) {
    for (let attempt = 1; ; ++attempt) {
        try {
            return await b.newPage();
        } catch (e) {
            if (attempt === 3 || !String(e).includes('Session with given id not found')) throw e;
        }
    }
}

export async function openPage(b, url, before) {
    const page = await newTab(b);
    await page.setViewport({ width: 860, height: 1500 });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    if (before) await page.evaluateOnNewDocument(before);
    await page.goto(url);
    await page.evaluate(() => window.kestravonReady);
    page.errors = errors;
    return page;
}

// The program's run; throws with its standard error when it fails.
export function program(args) {
    const r = spawnSync(PROGRAM, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    if (r.status !== 0) throw new Error(`kestravon ${args.join(' ')}: ${r.status}\n${r.stderr}`);
    return r;
}

// A song of the tests, written from its note list by songs/make_vorlek.py.
export function testSong(name) {
    fs.mkdirSync(WORK, { recursive: true });
    const out = path.join(WORK, `${name}.mid`);
    const r = spawnSync('python3', [path.join(ROOT, 'songs/make_vorlek.py'), '--notes',
        path.join(ROOT, 'web/test/songs', `${name}.notes`), '--output', out], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(r.stderr);
    return out;
}

// Where a 16-bit PCM WAV file's samples start: after its RIFF header and
// every chunk before the data chunk's header (fmt, the tags' LIST...).
export function wavDataOffset(bytes) {
    const b = Buffer.from(bytes);
    if (b.toString('latin1', 0, 4) !== 'RIFF' || b.toString('latin1', 8, 12) !== 'WAVE') throw new Error('not a WAV file');
    for (let at = 12; at + 8 <= b.length;) {
        const id = b.toString('latin1', at, at + 4);
        const size = b.readUInt32LE(at + 4);
        if (id === 'fmt ' && (b.readUInt16LE(at + 8) !== 1 || b.readUInt16LE(at + 22) !== 16)) throw new Error('not 16-bit PCM');
        if (id === 'data') return at + 8;
        at += 8 + size + (size & 1);
    }
    throw new Error('no data chunk');
}

// The 16-bit samples of a PCM WAV file's data chunk.
export function wavSamples(bytes) {
    const b = Buffer.from(bytes);
    const at = wavDataOffset(b);
    return new Int16Array(b.buffer.slice(b.byteOffset + at, b.byteOffset + b.length));
}

// The events of a format 0 Standard MIDI File's track, meta events left out:
// { tick, bytes }, running status expanded.
export function smfEvents(bytes) {
    const b = Buffer.from(bytes);
    let at = 14;
    if (b.toString('latin1', at, at + 4) !== 'MTrk') throw new Error('no track');
    const end = at + 8 + b.readUInt32BE(at + 4);
    at += 8;
    const vlq = () => {
        let v = 0;
        for (;;) {
            const c = b[at++];
            v = v * 128 + (c & 0x7F);
            if (!(c & 0x80)) return v;
        }
    };
    const events = [];
    let tick = 0;
    let running = 0;
    while (at < end) {
        tick += vlq();
        let status = b[at];
        if (status & 0x80) at++;
        else status = running;
        if (status === 0xFF) {
            at++; // type
            const n = vlq();
            at += n;
        } else if (status === 0xF0 || status === 0xF7) {
            const n = vlq();
            events.push({ tick, bytes: [0xF0, ...b.subarray(at, at + n)] });
            at += n;
        } else {
            running = status;
            const n = (status & 0xE0) === 0xC0 ? 1 : 2;
            events.push({ tick, bytes: [status, ...b.subarray(at, at + n)] });
            at += n;
        }
    }
    return { division: b.readUInt16BE(12), events };
}

// Bytes from the page (base64 over the DevTools protocol).
export function fromBase64(text) {
    return new Uint8Array(Buffer.from(text, 'base64'));
}
