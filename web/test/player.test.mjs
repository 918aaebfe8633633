// The page as a listener's player, in Debian's chromium and firefox-esr,
// both headless: the downloads against the program's, a live AdLib run that
// 1 stops for good, pause and seek against the uninterrupted run, a browser
// whose sound cannot start, the page offline, on a phone's screen, and its
// accessibility audit.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

const RATE = 49716;
const AXE = path.join(h.ROOT, 'web/node_modules/axe-core/axe.min.js');

let site;
let pulse;
const browsers = {};

before(async () => {
    fs.mkdirSync(h.WORK, { recursive: true });
    fs.mkdirSync(h.ARTEFACTS, { recursive: true });
    site = await h.serve();
    pulse = await h.pulseSink(path.join(h.WORK, 'pulse'));
    browsers.chromium = await h.browser();
    browsers.firefox = await h.firefox(pulse.server);
});

after(async () => {
    for (const b of Object.values(browsers)) await b.close();
    if (pulse) await pulse.stop();
    if (site) site.server.close();
});

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

// The recording (nodeOptions.recordFrames) as two arrays, and the page's
// offline pull of the same run from its start for `frames` frames, compared
// from frame `from` of the pull on: the first frame where they differ, or -1.
async function recordedAgainstPull(page, frames, from) {
    return page.evaluate(async (n, at) => {
        const k = window.kestravon;
        for (;;) {
            const st = await k.status();
            if (st && st.ready && !st.seeking) {
                const rec = await k.ask('recorded');
                if (rec.frames >= n) break;
            }
            await new Promise((r) => setTimeout(r, 100));
        }
        const rec = await k.ask('recorded');
        const off = k.pulled(k.page.runCommands, at + n);
        let loud = 0;
        for (let i = 0; i < n; ++i) {
            loud = Math.max(loud, Math.abs(off.left[at + i]));
            if (rec.left[i] !== off.left[at + i] || rec.right[i] !== off.right[at + i]) return { diff: i, loud };
        }
        return { diff: -1, loud };
    }, frames, from);
}

for (const name of ['chromium', 'firefox']) {
    describe(`in ${name}`, () => {
        const open = (before) => h.openPage(browsers[name], site.url, before);

        test('the downloads equal the program\'s: the AdLib\'s WAV and VGM, the Roland\'s MIDI', async () => {
            const page = await open();
            const dir = fs.mkdtempSync(path.join(h.WORK, `${name}-downloads-`));
            const wav = path.join(dir, 'program.wav');
            const vgm = path.join(dir, 'program.vgm');
            const mid = path.join(dir, 'program.mid');
            h.program(['--song', h.DEMO_SONG, '--board', 'adlib', '--offline', '--rate', '49716', '--song-number', '1',
                '--opl-output', 'raw', '--seconds', '8', '--tail', '1', '--quiet', '--render', wav, '--capture-opl', vgm]);
            h.program(['--song', h.DEMO_SONG, '--board', 'roland', '--offline', '--rate', '49716', '--song-number', '1',
                '--seconds', '8', '--tail', '1', '--quiet', '--capture-midi', mid]);
            const made = await page.evaluate(() => {
                const k = window.kestravon;
                const b64 = (u8) => {
                    let s = '';
                    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
                    return btoa(s);
                };
                const a = k.offline({ board: 'a', songNumber: 1, seconds: 8, tailS: 1, oplRaw: true, wav: true, vgm: true });
                const r = k.offline({ board: 'r', songNumber: 1, seconds: 8, tailS: 1, mid: true });
                return { wav: b64(a.wav), vgm: b64(a.vgm), mid: b64(r.mid) };
            });
            assert.deepEqual(h.fromBase64(made.wav), new Uint8Array(fs.readFileSync(wav)));
            assert.deepEqual(h.fromBase64(made.vgm), new Uint8Array(fs.readFileSync(vgm)));
            assert.deepEqual(h.fromBase64(made.mid), new Uint8Array(fs.readFileSync(mid)));
            await page.close();
        });

        test('a live AdLib run sounds; 1 stops the samples, the clock, the audio graph and the page\'s poll', async () => {
            const page = await open();
            await page.keyboard.press('a');
            await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 10000 });
            await page.waitForFunction(() => /^AdLib {2}0:0[2-9]/.test(document.getElementById('status').textContent), { timeout: 15000 });
            const playing = await page.evaluate(async () => {
                const a = await window.kestravon.status();
                await new Promise((r) => setTimeout(r, 500));
                const b = await window.kestravon.status();
                return { flow: b.frames - a.frames, peak: b.peak };
            });
            assert.ok(playing.flow > RATE / 10, `the samples flow: ${playing.flow} frames in 0.5 s`);
            await page.screenshot({ path: path.join(h.ARTEFACTS, `${name}-desktop-playing.png`), fullPage: true });
            await page.keyboard.press('1');
            await page.waitForFunction(() => window.kestravon.page.state === 'ended');
            await page.waitForFunction(() => window.kestravon.page.context.state === 'suspended', { timeout: 5000 });
            const stopped = await page.evaluate(async () => {
                const k = window.kestravon;
                const text = () => document.getElementById('status').textContent;
                const a = { st: await k.status(), text: text(), polls: k.page.polls };
                await new Promise((r) => setTimeout(r, 1500));
                const b = { st: await k.status(), text: text(), polls: k.page.polls };
                return { frames: [a.st.frames, b.st.frames], text: [a.text, b.text], polls: [a.polls, b.polls], playing: b.st.playing };
            });
            assert.equal(stopped.playing, false);
            assert.equal(stopped.frames[1], stopped.frames[0], 'no frame is pulled after the stop');
            assert.equal(stopped.text[1], stopped.text[0], 'the status clock stands still');
            assert.equal(stopped.polls[1], stopped.polls[0], 'the page no longer asks the worklet');
            // And it plays again; 2 asks again with nothing running.
            await page.keyboard.press('a');
            await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 10000 });
            await page.keyboard.press('2');
            await page.waitForFunction(() => window.kestravon.page.state === 'ask');
            await page.waitForFunction(() => window.kestravon.page.context.state === 'suspended' && !window.kestravon.page.node, { timeout: 5000 });
            assert.deepEqual(page.errors, []);
            await page.close();
        });

        test('the end of a run by passes leaves the page as 1 does', async () => {
            const page = await open();
            const song = fs.readFileSync(h.testSong('scale')).toString('base64');
            await page.evaluate(async (b64) => {
                const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
                await window.kestravon.newSong(bin.buffer, 'scale.mid');
            }, song);
            await page.$eval('#passes', (e) => { e.value = '1'; });
            await page.keyboard.press('a');
            await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 10000 });
            await page.waitForFunction(() => window.kestravon.page.state === 'ended', { timeout: 20000 });
            await page.waitForFunction(() => window.kestravon.page.context.state === 'suspended', { timeout: 5000 });
            const still = await page.evaluate(async () => {
                const k = window.kestravon;
                const a = { frames: (await k.status()).frames, polls: k.page.polls };
                await new Promise((r) => setTimeout(r, 1000));
                return [a, { frames: (await k.status()).frames, polls: k.page.polls }];
            });
            assert.deepEqual(still[1], still[0]);
            await page.close();
        });

        test('pause stops the clock and the samples, and what is recorded across it equals the uninterrupted run', async () => {
            const page = await open();
            const frames = RATE * 3;
            await page.evaluate((n) => { window.kestravon.page.nodeOptions = { recordFrames: n }; }, frames);
            await page.keyboard.press('a');
            await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 10000 });
            // The run made again from its start, its commands at frame 0, as the offline pull has them.
            await page.evaluate(() => window.kestravon.seek(0));
            await wait(1000);
            await page.keyboard.press(' ');
            await page.waitForFunction(() => window.kestravon.page.paused);
            const paused = await page.evaluate(async () => {
                const k = window.kestravon;
                const a = await k.status();
                const ta = document.getElementById('status').textContent;
                await new Promise((r) => setTimeout(r, 1000));
                const b = await k.status();
                return { frames: [a.frames, b.frames], text: [ta, document.getElementById('status').textContent] };
            });
            assert.equal(paused.frames[1], paused.frames[0], 'no frame pulled while paused');
            assert.equal(paused.text[1], paused.text[0], 'the clock stands still');
            assert.match(paused.text[0], /paused/);
            await page.click('#pause');
            await page.waitForFunction(() => !window.kestravon.page.paused);
            const r = await recordedAgainstPull(page, frames, 0);
            assert.ok(r.loud > 0.01, 'the run sounds');
            assert.equal(r.diff, -1, `the recording across the pause differs from frame ${r.diff}`);
            await page.close();
        });

        test('a seek to T: the samples from there equal the uninterrupted run\'s from T, on the AdLib at 49716 Hz', async () => {
            const page = await open();
            const frames = RATE * 2;
            const at = 128 * Math.round((12.5 * RATE) / 128);
            await page.evaluate((n) => { window.kestravon.page.nodeOptions = { recordFrames: n }; }, frames);
            await page.keyboard.press('a');
            await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 10000 });
            await page.evaluate((t) => window.kestravon.seek(t / 49716), at);
            await page.waitForFunction(() => /^AdLib {2}0:1[2-9]/.test(document.getElementById('status').textContent), { timeout: 20000 });
            const r = await recordedAgainstPull(page, frames, at);
            assert.ok(r.loud > 0.01, 'the run sounds there');
            assert.equal(r.diff, -1, `after the seek the samples differ from frame ${r.diff}`);
            await page.close();
        });
    });
}

describe('a seek on the Roland', () => {
    for (const name of ['chromium', 'firefox']) test(`in ${name}: the messages that reach the synthesiser after T equal the program's capture from T`, async () => {
        const page = await h.openPage(browsers[name], site.url);
        const T = 9.5;
        const upTo = T + 3;
        const dir = fs.mkdtempSync(path.join(h.WORK, 'roland-seek-'));
        const mid = path.join(dir, 'program.mid');
        h.program(['--song', h.DEMO_SONG, '--board', 'roland', '--offline', '--rate', '49716', '--song-number', '1',
            '--seconds', String(upTo + 1), '--tail', '0', '--quiet', '--capture-midi', mid]);
        await page.evaluate(() => { window.kestravon.page.nodeOptions = { commands: [{ cmd: 'keep-port' }] }; });
        await page.keyboard.press('r');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 20000 });
        const got = await page.evaluate(async (t, end) => {
            const k = window.kestravon;
            await k.seek(t);
            const messages = [];
            for (;;) {
                const st = await k.status();
                if (!st.seeking) messages.push(...(await k.ask('drain')).messages);
                if (!st.seeking && st.frames >= 49716 * (end + 0.2)) break;
                await new Promise((r) => setTimeout(r, 100));
            }
            return messages.filter((m) => m.kind === 0);
        }, T, upTo);
        // On the capture's ticks of 0.1 ms.
        const inWindow = (tick) => tick >= T * 10000 && tick < upTo * 10000;
        const mine = got.map((m) => ({ t: Math.round(m.seconds * 10000), bytes: m.bytes }))
            .filter((m) => inWindow(m.t) && (m.bytes[0] < 0xF0 || m.bytes[0] === 0xF0));
        const theirs = h.smfEvents(fs.readFileSync(mid)).events.filter((e) => inWindow(e.tick))
            .map((e) => ({ t: e.tick, bytes: e.bytes }));
        assert.ok(theirs.length > 20, `${theirs.length} messages in the capture from T`);
        assert.deepEqual(mine, theirs);
        await page.close();
    });
});

describe('a browser whose sound cannot start (firefox without a sound server)', () => {
    test('says so in one line with what to do, and the keys still work', async () => {
        const b = await h.firefox(null);
        try {
            const page = await h.openPage(b, site.url);
            await page.keyboard.press('a');
            await page.waitForFunction(() => !document.getElementById('notice').hidden, { timeout: 15000 });
            const said = await page.evaluate(() => document.getElementById('notice').textContent);
            assert.match(said, /^The sound cannot start: .*press a or r again/);
            assert.ok(!said.includes('\n'), 'one line');
            assert.equal(await page.evaluate(() => window.kestravon.page.state), 'ask');
            // The keys: the question takes a key again, and the downloads work.
            await page.keyboard.press('r');
            await page.waitForFunction(() => window.kestravon.page.busy === false && window.kestravon.page.state === 'ask', { timeout: 15000 });
            await page.$eval('#render-seconds', (e) => { e.value = '2'; });
            await page.click('#render');
            const links = await page.$$eval('#downloads a', (as) => as.map((a) => a.download));
            assert.deepEqual(links, ['vorlek-adlib.wav', 'vorlek-adlib.vgm']);
            await page.close();
        } finally {
            await b.close();
        }
    });
});

describe('plain words and live controls', () => {
    test('the first screen asks for the board; the rest is explained; the effects wait for a file; a drop shows in the file input', async () => {
        const page = await h.openPage(browsers.chromium, site.url);
        const first = await page.evaluate(() => ({
            more: document.getElementById('more').open,
            inMore: ['emulator', 'opl-output', 'gain', 'passes', 'fade'].every((id) => document.getElementById('more').contains(document.getElementById(id))),
            songNumbers: [...document.getElementById('song-number').options].map((o) => o.textContent),
            cores: [...document.getElementById('emulator').options].map((o) => o.value),
            fx: [document.getElementById('fx-1').disabled, document.getElementById('fx-2').disabled],
        }));
        assert.equal(first.more, false, 'the technical settings are folded away');
        assert.ok(first.inMore);
        assert.ok(first.songNumbers.every((t) => /^[01]: .{20,}/.test(t)), `each song number says what it plays: ${first.songNumbers}`);
        const listed = h.program(['--help']).stdout.match(/--emulator ([a-z|]+)/)[1].split('|');
        // The chip cores this build of the core has: the program's, its default first.
        assert.equal(first.cores[0], listed[0]);
        assert.ok(first.cores.every((c) => listed.includes(c)), `${first.cores} among ${listed}`);
        assert.deepEqual(first.fx, [true, true]);
        await page.click('#fx-builtin');
        await page.keyboard.press('r');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 20000 });
        assert.equal(await page.$eval('#fx-1', (e) => e.disabled), false, 'the effects play with the built-in file');
        assert.equal(await page.evaluate(() => window.kestravon.command({ cmd: 'fx', channel: 1, offset: 0, delay: 0 })), 0);
        await page.keyboard.press('1');
        await page.waitForFunction(() => window.kestravon.page.state === 'ended');
        const scale = fs.readFileSync(h.testSong('scale')).toString('base64');
        await page.evaluate((b64) => {
            const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
            const dt = new DataTransfer();
            dt.items.add(new File([bin], 'scale.mid', { type: 'audio/midi' }));
            document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
        }, scale);
        await page.waitForFunction(() => document.getElementById('song-name').textContent === 'scale.mid');
        assert.equal(await page.$eval('#song-file', (e) => e.files.length && e.files[0].name), 'scale.mid');
        assert.match(await page.$eval('#song-facts', (e) => e.textContent), /bytes, plays through in 0:0\d on/);
        await page.close();
    });
});

describe('bad songs', () => {
    test('each shows the program\'s warnings, in its words', async () => {
        const dir = fs.mkdtempSync(path.join(h.WORK, 'bad-'));
        const track = Buffer.concat([Buffer.from('MTrk'), Buffer.from([0, 0, 0, 4, 0x00, 0xFF, 0x2F, 0x00])]);
        const demo = fs.readFileSync(h.DEMO_SONG);
        const songs = {
            'text.mid': Buffer.from('hello, this is text\n'),
            'empty.mid': Buffer.alloc(0),
            'long.mid': Buffer.concat([demo, Buffer.alloc(5000 - demo.length)]),
            'format1.mid': Buffer.concat([Buffer.from('MThd'), Buffer.from([0, 0, 0, 6, 0, 1, 0, 2, 0, 96]), track, track]),
        };
        const page = await h.openPage(browsers.chromium, site.url);
        for (const [name, bytes] of Object.entries(songs)) {
            const file = path.join(dir, name);
            fs.writeFileSync(file, bytes);
            const r = spawnSync(h.PROGRAM, ['--offline', '--board', 'adlib', '--seconds', '1', '--song', name], { cwd: dir, encoding: 'utf8' });
            const theirs = r.stderr.split('\n').filter((l) => l.startsWith('kestravon: warning: ')).map((l) => l.replace('kestravon: warning: ', ''));
            assert.ok(theirs.length > 0, `the program warns of ${name}`);
            await page.evaluate(async (b64, n) => {
                const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
                await window.kestravon.newSong(bin.buffer, n);
            }, bytes.toString('base64'), name);
            const mine = await page.$$eval('#song-warnings li', (li) => li.map((e) => e.textContent));
            assert.deepEqual([...mine].sort(), [...theirs].sort(), name);
        }
        await page.close();
    });
});

describe('the settings\' limits', () => {
    test('an out-of-range value shows the program\'s words, and nothing plays or is made', async () => {
        const page = await h.openPage(browsers.chromium, site.url);
        const cases = [['gain', '--gain', '500'], ['passes', '--passes', '1001'], ['fade', '--fade', '700'],
            ['render-tail', '--tail', '90']];
        for (const [id, option, value] of cases) {
            const r = spawnSync(h.PROGRAM, ['--offline', '--board', 'adlib', '--seconds', '1', option, value], { encoding: 'utf8' });
            assert.equal(r.status, 2);
            const words = r.stderr.split('\n')[0].replace(/^kestravon: /, '');
            await page.$eval(`#${id}`, (e, v) => { e.value = v; e.dispatchEvent(new Event('change')); }, value);
            const shown = await page.evaluate(() => document.getElementById('notice').textContent);
            assert.ok(shown.endsWith(words), `${shown} | ${words}`);
            await page.keyboard.press('a');
            assert.equal(await page.evaluate(() => window.kestravon.page.state), 'ask', 'nothing plays');
            await page.click('#render');
            assert.ok((await page.$eval('#downloads', (e) => e.textContent)).endsWith(words));
            await page.$eval(`#${id}`, (e, v) => { e.value = v; e.dispatchEvent(new Event('change')); }, id === 'render-tail' ? '2' : '0');
        }
        assert.equal(await page.evaluate(() => document.getElementById('notice').hidden), true);
        await page.close();
    });
});

describe('anywhere', () => {
    test('offline: after a first visit the page reloads with the server stopped and plays the AdLib', async () => {
        const own = await h.serve();
        const page = await h.openPage(browsers.chromium, own.url);
        await page.evaluate(() => window.kestravonOffline);
        await page.waitForFunction(() => !!navigator.serviceWorker.controller, { timeout: 10000 });
        await new Promise((r) => { own.server.closeAllConnections(); own.server.close(r); });
        await page.reload();
        await page.evaluate(() => window.kestravonReady);
        await page.keyboard.press('a');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 10000 });
        await page.waitForFunction(() => /^AdLib {2}0:0[1-9]/.test(document.getElementById('status').textContent), { timeout: 15000 });
        const manifest = await page.evaluate(async () => {
            const link = document.querySelector('link[rel=manifest]');
            return (await fetch(link.href)).json();
        });
        assert.equal(manifest.display, 'standalone');
        assert.ok(manifest.icons.some((i) => i.sizes === '512x512'));
        await page.close();
    });

    test('a phone\'s screen: no sideways scrolling, every control by touch', async () => {
        const page = await h.newTab(browsers.chromium);
        await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
        await page.goto(site.url);
        await page.evaluate(() => window.kestravonReady);
        await page.evaluate(() => { document.getElementById('more').open = true; });
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= 390, `the page is ${width} px wide`);
        await page.tap('#key-a');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 10000 });
        await page.tap('#pause');
        await page.waitForFunction(() => window.kestravon.page.paused);
        await page.tap('#pause');
        await page.waitForFunction(() => !window.kestravon.page.paused);
        await page.screenshot({ path: path.join(h.ARTEFACTS, 'phone-playing.png'), fullPage: true });
        await page.tap('#key-1');
        await page.waitForFunction(() => window.kestravon.page.state === 'ended');
        await page.tap('#show-picture');
        assert.equal(await page.evaluate(() => window.kestravon.page.stillPicture), true);
        await page.tap('#show-picture');
        assert.equal(await page.evaluate(() => window.kestravon.page.stillPicture), false);
        await page.close();
    });

    test('the picture before anything plays, hidden by choice, the choice kept', async () => {
        const page = await h.openPage(browsers.chromium, site.url);
        await page.screenshot({ path: path.join(h.ARTEFACTS, 'desktop-first-screen.png') });
        const lit = await page.evaluate(() => {
            const c = document.getElementById('voices');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 3; i < d.length; i += 4) if (d[i] > 0) ++n;
            return n;
        });
        assert.ok(lit > 500, 'labels and what to press are drawn');
        await page.click('#show-picture');
        await page.reload();
        await page.evaluate(() => window.kestravonReady);
        assert.equal(await page.evaluate(() => document.getElementById('show-picture').checked), false);
        await page.click('#show-picture');
        await page.close();
    });

    test('the accessibility audit (axe-core) finds no serious or critical violation', async () => {
        const page = await h.openPage(browsers.chromium, site.url);
        await page.evaluate(() => { document.getElementById('more').open = true; });
        await page.addScriptTag({ path: AXE });
        const found = await page.evaluate(async () => {
            const r = await window.axe.run(document);
            return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
                .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        });
        assert.deepEqual(found, []);
        // Every control is reached from the keyboard.
        const reached = new Set();
        for (let i = 0; i < 60; ++i) {
            await page.keyboard.press('Tab');
            reached.add(await page.evaluate(() => document.activeElement.id));
        }
        for (const id of ['key-a', 'song-file', 'song-number', 'gain', 'emulator', 'render', 'show-picture']) assert.ok(reached.has(id), id);
        await page.close();
    });
});
