// The page in Debian's chromium, headless, served from 127.0.0.1: its
// offline runs against the program's, its worklet in real time against its
// offline pull, the Roland's stream against the program's capture, Web MIDI
// through a stand-in, the dialogue's keys and buttons, a dropped song.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

let site;
let chromium;

before(async () => {
    fs.rmSync(h.WORK, { recursive: true, force: true });
    fs.mkdirSync(h.WORK, { recursive: true });
    fs.mkdirSync(h.ARTEFACTS, { recursive: true });
    site = await h.serve();
    chromium = await h.browser();
});

after(async () => {
    if (chromium) await chromium.close();
    if (site) site.server.close();
});

// The page with `song` (a path) as its song.
async function pageWithSong(song, beforeScripts) {
    const page = await h.openPage(chromium, site.url, beforeScripts);
    if (song) {
        const bytes = fs.readFileSync(song).toString('base64');
        await page.evaluate(async (b64, name) => {
            const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
            await window.kestravon.newSong(bin.buffer, name);
        }, bytes, path.basename(song));
    }
    return page;
}

// The page's offline run, its files as bytes.
async function pageOffline(page, o) {
    const out = await page.evaluate((opts) => {
        const made = window.kestravon.offline(opts);
        const b64 = (u8) => {
            let s = '';
            for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
            return btoa(s);
        };
        const r = {};
        for (const k of Object.keys(made)) r[k] = b64(made[k]);
        return r;
    }, o);
    const r = {};
    for (const k of Object.keys(out)) r[k] = h.fromBase64(out[k]);
    return r;
}

function programOffline(song, o, dir) {
    const args = ['--song', song, '--board', o.board === 'r' ? 'roland' : 'adlib', '--offline', '--rate', '49716',
        '--song-number', String(o.songNumber), '--opl-output', o.oplRaw ? 'raw' : 'card', '--quiet'];
    if (o.seconds !== null) args.push('--seconds', String(o.seconds));
    if (o.passes) args.push('--passes', String(o.passes));
    if (o.fadeS) args.push('--fade', String(o.fadeS));
    if (o.tailS !== undefined) args.push('--tail', String(o.tailS));
    if (o.gainDb) args.push('--gain', String(o.gainDb));
    const files = {};
    for (const [k, option] of [['wav', '--render'], ['vgm', '--capture-opl'], ['mid', '--capture-midi']]) {
        if (!o[k]) continue;
        files[k] = path.join(dir, `program.${k}`);
        args.push(option, files[k]);
    }
    h.program(args);
    const r = {};
    for (const k of Object.keys(files)) r[k] = new Uint8Array(fs.readFileSync(files[k]));
    return r;
}

function maxStep(a, b) {
    let worst = 0;
    for (let i = 0; i < a.length; ++i) worst = Math.max(worst, Math.abs(a[i] - b[i]));
    return worst;
}

describe('the page\'s offline runs', () => {
    const songs = [
        ['the demo song', () => h.DEMO_SONG, 20],
        ['a scale with drums', () => h.testSong('scale'), 6],
        ['held chords', () => h.testSong('chords'), 10],
    ];
    for (const [name, song, seconds] of songs) {
        for (const songNumber of [0, 1]) {
            test(`${name}, song ${songNumber}: the AdLib's WAV and VGM equal the program's, the bare chip exactly, the card's within one step`, async () => {
                const file = song();
                const page = await pageWithSong(file);
                const dir = fs.mkdtempSync(path.join(h.WORK, 'adlib-'));
                for (const oplRaw of [true, false]) {
                    const o = { board: 'a', songNumber, seconds, tailS: 2, oplRaw, wav: true, vgm: true, mid: false };
                    const mine = await pageOffline(page, o);
                    const theirs = programOffline(file, o, dir);
                    assert.equal(mine.wav.length, theirs.wav.length);
                    const header = h.wavDataOffset(theirs.wav);
                    assert.deepEqual(mine.wav.subarray(0, header), theirs.wav.subarray(0, header), 'WAV header and tags');
                    assert.deepEqual(mine.vgm, theirs.vgm, 'VGM capture');
                    const a = h.wavSamples(mine.wav);
                    const b = h.wavSamples(theirs.wav);
                    assert.ok(a.some((x) => x !== 0), 'the render sounds');
                    if (oplRaw) assert.deepEqual(a, b, 'the bare chip, sample for sample');
                    else assert.ok(maxStep(a, b) <= 1, `the card's stage within one step: ${maxStep(a, b)}`);
                }
                assert.deepEqual(page.errors, []);
                await page.close();
            });
        }
    }

    test('passes, fade and gain: the AdLib\'s WAV and VGM equal the program\'s', async () => {
        const page = await pageWithSong(null);
        const dir = fs.mkdtempSync(path.join(h.WORK, 'passes-'));
        const o = { board: 'a', songNumber: 1, seconds: null, passes: 1, fadeS: 3, tailS: 1, gainDb: -6, oplRaw: true, wav: true, vgm: true, mid: false };
        const mine = await pageOffline(page, o);
        const theirs = programOffline(h.DEMO_SONG, o, dir);
        assert.deepEqual(mine.vgm, theirs.vgm);
        assert.deepEqual(mine.wav, theirs.wav);
        await page.close();
    });

    test('the Roland\'s MIDI and VGM captures equal the program\'s byte for byte', async () => {
        const page = await pageWithSong(null);
        const dir = fs.mkdtempSync(path.join(h.WORK, 'roland-'));
        for (const o of [
            { board: 'r', songNumber: 1, seconds: 15, tailS: 2, mid: true, vgm: true, wav: false },
            { board: 'r', songNumber: 1, seconds: null, passes: 1, tailS: 2, mid: true, vgm: false, wav: false },
        ]) {
            const mine = await pageOffline(page, o);
            const theirs = programOffline(h.DEMO_SONG, o, dir);
            assert.ok(h.smfEvents(mine.mid).events.length > 100);
            assert.deepEqual(mine.mid, theirs.mid);
            if (o.vgm) assert.deepEqual(mine.vgm, theirs.vgm);
        }
        await page.close();
    });
});

describe('the worklet', () => {
    test('the AdLib\'s samples recorded in real time equal the page\'s offline pull and the program\'s render', async () => {
        const page = await pageWithSong(null);
        const frames = 49716 * 3;
        const commands = [{ cmd: 'load', board: 1 }, { cmd: 'music', song: 1 }];
        const live = await page.evaluate(async (cmds, n) => {
            await window.kestravon.openNode({ commands: cmds, recordFrames: n });
            for (;;) {
                const st = await window.kestravon.status();
                if (st && st.ready && st.frames >= n + 128) break;
                await new Promise((r) => setTimeout(r, 100));
            }
            const rec = await window.kestravon.ask('recorded');
            const off = window.kestravon.pulled(cmds, n);
            let same = rec.frames === n;
            let firstDiff = -1;
            for (let i = 0; i < n && same; ++i) {
                if (rec.left[i] !== off.left[i] || rec.right[i] !== off.right[i]) { same = false; firstDiff = i; }
            }
            let loud = 0;
            for (let i = 0; i < n; ++i) loud = Math.max(loud, Math.abs(off.left[i]));
            // The recording as 16-bit samples, as the WAV writer rounds them.
            const pcm = new Int16Array(2 * n);
            const to16 = (x) => {
                const scaled = Math.fround(x * 2147483648);
                if (scaled >= 2147483647) return 32767;
                if (scaled <= -2147483648) return -32768;
                const r = Math.round(scaled);
                const even = (r - scaled === 0.5 && r % 2 !== 0) ? r - 1 : r; // to nearest, ties to even
                return Math.floor(even / 65536);
            };
            for (let i = 0; i < n; ++i) {
                pcm[2 * i] = to16(rec.left[i]);
                pcm[2 * i + 1] = to16(rec.right[i]);
            }
            let b = '';
            const u8 = new Uint8Array(pcm.buffer);
            for (let i = 0; i < u8.length; i += 0x8000) b += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
            return { frames: rec.frames, same, firstDiff, loud, rate: window.kestravon.page.context.sampleRate, pcm: btoa(b) };
        }, commands, frames);
        assert.equal(live.rate, 49716);
        assert.equal(live.frames, frames);
        assert.ok(live.loud > 0.01, 'the run sounds');
        assert.ok(live.same, `recorded and offline differ from frame ${live.firstDiff}`);
        // And they are the program's: its offline render of the same song, the
        // same start, for as long as the recording.
        const dir = fs.mkdtempSync(path.join(h.WORK, 'live-'));
        const theirs = programOffline(h.DEMO_SONG, { board: 'a', songNumber: 1, seconds: 5, tailS: 0, wav: true }, dir);
        const recorded = new Int16Array(h.fromBase64(live.pcm).buffer);
        assert.deepEqual(recorded, h.wavSamples(theirs.wav).subarray(0, 2 * frames));
        await page.close();
    });
});

// The capture's tick (0.1 ms, to the nearest) of a message at `seconds`.
function tick(seconds) {
    return Math.round(seconds * 10000);
}

// What a MIDI file holds of a stream: channel and system-exclusive messages.
function inFile(bytes) {
    return bytes[0] < 0xF0 || bytes[0] === 0xF0;
}

// The driver's messages of a capture before `seconds`, as { tenth_ms, bytes }.
function captured(mid, seconds) {
    const smf = h.smfEvents(mid);
    assert.equal(smf.division, 5000, 'a tick of 0.1 ms at the capture\'s tempo');
    return smf.events.filter((e) => e.tick < seconds * 10000).map((e) => ({ t: e.tick, bytes: e.bytes }));
}

describe('the Roland', () => {
    test('the messages that reach the page\'s synthesiser equal the program\'s capture, and it sounds', async () => {
        const page = await pageWithSong(null);
        const seconds = 4;
        const dir = fs.mkdtempSync(path.join(h.WORK, 'synth-'));
        const theirs = programOffline(h.DEMO_SONG, { board: 'r', songNumber: 1, seconds: 10, tailS: 0, mid: true }, dir);
        const got = await page.evaluate(async (s) => {
            const k = window.kestravon;
            // The Roland starts at clock 0, as in the program's run.
            const commands = [{ cmd: 'keep-port' }, { cmd: 'load', board: 0 }, { cmd: 'music', song: 1 }];
            await k.openNode({ commands, recordFrames: 49716 * s, holdUntilSynth: true });
            await k.startSynth();
            const messages = [];
            for (;;) {
                const st = await k.status();
                messages.push(...(await k.ask('drain')).messages);
                if (st.frames >= 49716 * (s + 0.5)) break;
                await new Promise((r) => setTimeout(r, 100));
            }
            const rec = await k.ask('recorded');
            let peak = 0;
            for (const x of rec.left) peak = Math.max(peak, Math.abs(x));
            return { messages: messages.filter((m) => m.kind === 0), peak, synth: k.page.synthLoaded };
        }, seconds);
        assert.ok(got.synth, 'the synthesiser is up');
        const mine = got.messages.filter((m) => m.seconds < seconds && inFile(m.bytes)).map((m) => ({ t: tick(m.seconds), bytes: m.bytes }));
        const expected = captured(theirs.mid, seconds);
        assert.ok(expected.length > 50);
        assert.deepEqual(mine, expected);
        assert.ok(got.peak > 0.01, `the synthesiser sounds: peak ${got.peak}`);
        await page.close();
    });
});

// The fundamental of `x` (from frame `from`, `n` frames) in Hz, by the
// autocorrelation's highest peak between 100 and 2000 Hz, refined by a parabola.
function pitch(x, from, n, rate) {
    const corr = (lag) => {
        let sum = 0;
        for (let i = from; i < from + n; ++i) sum += x[i] * x[i + lag];
        return sum;
    };
    let bestLag = 0;
    let bestValue = -Infinity;
    for (let lag = Math.floor(rate / 2000); lag <= Math.ceil(rate / 100); ++lag) {
        const v = corr(lag);
        if (v > bestValue) { bestValue = v; bestLag = lag; }
    }
    const a = corr(bestLag - 1);
    const c = corr(bestLag + 1);
    const shift = (a - c) / (2 * (a - 2 * bestValue + c));
    return rate / (bestLag + shift);
}

describe('the Roland\'s level', () => {
    test('the page\'s gain reaches the synthesiser: -6 dB makes it 6 dB quieter', async (t) => {
        const page = await pageWithSong(null);
        const rms = await page.evaluate(async () => {
            const k = window.kestravon;
            const n = 49716 * 3;
            const out = [];
            for (const gainDb of [0, -6]) {
                const commands = [{ cmd: 'load', board: 0 }, { cmd: 'music', song: 1 }];
                await k.openNode({ commands, recordFrames: n, holdUntilSynth: true, gainDb });
                await k.startSynth();
                for (;;) {
                    const st = await k.status();
                    if (st.frames >= n + 128) break;
                    await new Promise((r) => setTimeout(r, 100));
                }
                const r = await k.ask('recorded');
                let sum = 0;
                for (let i = 0; i < n; ++i) sum += r.left[i] * r.left[i] + r.right[i] * r.right[i];
                out.push(Math.sqrt(sum / (2 * n)));
            }
            return out;
        });
        const ratio = rms[1] / rms[0];
        t.diagnostic(`RMS ${rms[0].toFixed(5)} at 0 dB, ${rms[1].toFixed(5)} at -6 dB: ratio ${ratio.toFixed(5)}`);
        assert.ok(rms[0] > 0.005, `the synthesiser sounds: RMS ${rms[0]}`);
        assert.ok(Math.abs(ratio / Math.pow(10, -6 / 20) - 1) < 0.01, `ratio ${ratio}`);
        await page.close();
    });
});

describe('the Roland\'s pitch', () => {
    test('the synthesiser plays A4 at 440 Hz and C5 at 523 Hz', async (t) => {
        const page = await pageWithSong(h.testSong('pitch'));
        const rec = await page.evaluate(async () => {
            const k = window.kestravon;
            const commands = [{ cmd: 'load', board: 0 }, { cmd: 'music', song: 1 }];
            await k.openNode({ commands, recordFrames: 49716 * 4, holdUntilSynth: true });
            await k.startSynth();
            for (;;) {
                const st = await k.status();
                if (st.frames >= 49716 * 4 + 128) break;
                await new Promise((r) => setTimeout(r, 100));
            }
            const r = await k.ask('recorded');
            return Array.from(r.left);
        });
        const rate = 49716;
        const a4 = pitch(rec, Math.round(0.5 * rate), rate / 2, rate);
        const c5 = pitch(rec, Math.round(2.5 * rate), rate / 2, rate);
        t.diagnostic(`A4 at ${a4.toFixed(2)} Hz, C5 at ${c5.toFixed(2)} Hz`);
        assert.ok(Math.abs(a4 / 440 - 1) < 0.005, `A4 at ${a4} Hz`);
        assert.ok(Math.abs(c5 / 523.2511 - 1) < 0.005, `C5 at ${c5} Hz`);
        await page.close();
    });
});

// A stand-in for navigator.requestMIDIAccess: one output that keeps what it is sent.
function midiStandIn() {
    window.midiSent = [];
    window.midiAsked = [];
    const output = {
        id: 'stand-in', name: 'stand-in output', type: 'output',
        send(data, timestamp) {
            const origin = window.kestravon ? window.kestravon.page.origin.value : null;
            window.midiSent.push({ data: Array.from(data), timestamp, origin, now: performance.now() });
        },
    };
    navigator.requestMIDIAccess = async (options) => {
        window.midiAsked.push(options);
        return { outputs: new Map([[output.id, output]]), inputs: new Map(), sysexEnabled: !!(options && options.sysex) };
    };
}

describe('Web MIDI', () => {
    test('a port gets every message with its timestamp, and the halt last', async (t) => {
        const page = await pageWithSong(null, midiStandIn);
        assert.deepEqual(await page.evaluate(() => window.midiAsked), [], 'no permission asked before a port is wanted');
        await page.click('#midi-ports');
        await page.waitForFunction(() => document.getElementById('midi-out').options.length > 1);
        await page.select('#midi-out', 'stand-in');
        assert.deepEqual(await page.evaluate(() => window.midiAsked), [{ sysex: true }]);
        await page.keyboard.press('r');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing');
        await page.waitForFunction(() => window.kestravon.page.status && window.kestravon.page.status.frames - window.kestravon.page.status.musicFrame > 49716 * 3, { timeout: 20000 });
        await page.keyboard.press('1');
        await page.waitForFunction(() => window.kestravon.page.state === 'ended');
        const sent = await page.evaluate(() => window.midiSent);
        const st = await page.evaluate(() => window.kestravon.page.status);
        const dir = fs.mkdtempSync(path.join(h.WORK, 'port-'));
        const theirs = programOffline(h.DEMO_SONG, { board: 'r', songNumber: 1, seconds: 2, tailS: 0, mid: true }, dir);
        const expected = captured(theirs.mid, 2);
        // What the port got before the halt: the driver's messages, in order.
        const halt = [];
        for (let c = 0; c < 16; ++c) for (const cc of [120, 123, 121]) halt.push([0xB0 | c, cc, 0]);
        assert.ok(sent.length > expected.length + halt.length);
        assert.deepEqual(sent.slice(-halt.length).map((m) => m.data), halt, 'the halt comes last');
        assert.deepEqual(sent.slice(0, expected.length).map((m) => m.data), expected.map((m) => m.bytes));
        // Each message at its virtual time plus one constant offset (the
        // latency and the worklet's start) from the clocks' origin it was
        // sent under, to within the rounding of a timestamp (its time is that
        // of its last byte, in seconds). How often the origin moves is the
        // machine's; the rules of its moves are the test below.
        const offsets = sent.slice(0, expected.length).map((m, i) => m.timestamp - m.origin - expected[i].t / 10);
        const spread = Math.max(...offsets) - Math.min(...offsets);
        assert.ok(spread < 1, `timestamps follow the messages' times: spread ${spread} ms`);
        const lead = Math.min(...sent.slice(0, expected.length).map((m) => m.timestamp - m.now));
        const moves = await page.evaluate(() => window.kestravon.page.origin.moves);
        t.diagnostic(`the clocks' origin moved ${moves} times; the least lead of a message ${lead.toFixed(1)} ms`);
        for (let i = 1; i < sent.length; ++i) assert.ok(sent[i].timestamp >= sent[i - 1].timestamp - 1e-6);
        assert.ok(st.dropped === 0);

        // Playing again, then the page closes: the halt is the last it sends.
        await page.keyboard.press('r');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing');
        await page.waitForFunction(() => window.midiSent.length > 100, { timeout: 20000 });
        await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
        const atClose = await page.evaluate(() => window.midiSent.slice(-48).map((m) => m.data));
        assert.deepEqual(atClose, halt, 'the halt on closing the page');
        await page.close();
    });
});

describe('the halt in the core\'s rings', () => {
    test('the port\'s ring gets a port\'s order, the synthesiser\'s ring the synthesiser\'s', async () => {
        // The core in node through its C interface, as the worklet drives it.
        const createKestravon = createRequire(import.meta.url)(path.join(h.SITE, 'kestravon.js'));
        const M = await createKestravon({ wasmBinary: fs.readFileSync(path.join(h.SITE, 'kestravon.wasm')) });
        const song = fs.readFileSync(h.DEMO_SONG);
        const songPtr = M._malloc(song.length);
        M.HEAPU8.set(song, songPtr);
        const emu = M._malloc(1);
        M.HEAPU8[emu] = 0;
        const err = M._malloc(256);
        const p = M._kvw_open(songPtr, song.length, 0, 0, emu, 0, 0, err, 256);
        assert.ok(p, M.UTF8ToString(err));
        assert.equal(M._kvw_load_files(p, 0), 0); // the Roland
        assert.equal(M._kvw_do_music(p, 1), 0);
        for (let frames = 0; frames < 49716; frames += 4096) M._kvw_render(p, 4096);
        assert.equal(M._kvw_terminate(p), 0);
        const HALT = 1;
        const halts = (which) => {
            const out = [];
            for (let r = M._kvw_ring_front(p, which); r; r = M._kvw_ring_front(p, which)) {
                const length = M.HEAPU8[r + 16] | (M.HEAPU8[r + 17] << 8);
                if (M.HEAPU8[r + 18] === HALT) out.push(Array.from(M.HEAPU8.subarray(r + 20, r + 20 + length)));
                M._kvw_ring_pop(p, which);
            }
            return out;
        };
        const order = (controllers) => {
            const m = [];
            for (let c = 0; c < 16; ++c) for (const cc of controllers) m.push([0xB0 | c, cc, 0]);
            return m;
        };
        // A port: All Sound Off, All Notes Off, Reset All Controllers.
        assert.deepEqual(halts(0), order([120, 123, 121]));
        // FluidSynth: All Sound Off last, as the program's synthesiser gets it.
        assert.deepEqual(halts(1), order([123, 121, 120]));
        M._kvw_close(p);
    });
});

describe('the voices in the core\'s picture', () => {
    test('are the status line\'s notes: the same model, voice by voice, and the halt ends the keys', async () => {
        const createKestravon = createRequire(import.meta.url)(path.join(h.SITE, 'kestravon.js'));
        const M = await createKestravon({ wasmBinary: fs.readFileSync(path.join(h.SITE, 'kestravon.wasm')) });
        const song = fs.readFileSync(h.DEMO_SONG);
        const songPtr = M._malloc(song.length);
        M.HEAPU8.set(song, songPtr);
        const emu = M._malloc(1);
        M.HEAPU8[emu] = 0;
        const err = M._malloc(256);
        const OPL_VOICES = 14;
        for (const board of [1, 0]) { // the AdLib, then the Roland
            const p = M._kvw_open(songPtr, song.length, 0, 0, emu, 0, 0, err, 256);
            assert.ok(p, M.UTF8ToString(err));
            assert.equal(M._kvw_load_files(p, board), 0);
            assert.equal(M._kvw_do_music(p, 1), 0);
            const v = M._kvw_voices(p);
            let heard = 0;
            for (let frames = 0; frames < 5 * 49716; frames += 4096) {
                M._kvw_render(p, 4096);
                const u8 = M.HEAPU8;
                let shown = 0;
                if (board === 1) {
                    const rhythm = u8[v + OPL_VOICES];
                    // In rhythm mode channels 6..8 play the rhythm keys, voices 9..13.
                    for (let i = 0; i < OPL_VOICES; ++i) if (u8[v + i] && !(rhythm && i >= 6 && i <= 8)) ++shown;
                } else {
                    for (let c = 0; c < 16; ++c) shown += u8[v + 15 + c];
                }
                assert.equal(shown, M._kvw_notes(p), `the picture and the count at frame ${frames}`);
                heard = Math.max(heard, shown);
            }
            assert.ok(heard > 0, 'notes sounded');
            const starts = new Uint32Array(M.HEAPU8.buffer, v + 32, OPL_VOICES + 16);
            const started = board === 1 ? starts.subarray(0, OPL_VOICES) : starts.subarray(OPL_VOICES);
            assert.ok(started.reduce((a, b) => a + b, 0) >= heard, 'each note shown was started');
            assert.equal(M._kvw_terminate(p), 0);
            if (board === 0) {
                const keys = Array.from(M.HEAPU8.subarray(v + 15, v + 31));
                assert.deepEqual(keys, new Array(16).fill(0), 'the halt ends every key');
            }
            M._kvw_close(p);
        }
    });
});

describe('the clocks of a Web MIDI port', () => {
    test('one origin through the jitter of the readings, moved only when the clocks part', async () => {
        const page = await pageWithSong(null);
        const r = await page.evaluate(() => {
            const o = new window.kestravon.Origin();
            const at = (contextMs, offsetMs) => o.read({ contextTime: contextMs / 1000, performanceTime: contextMs + offsetMs });
            const seen = [];
            // Not started; then the output's first callbacks, 10 ms apart on
            // one clock and far less on the other.
            seen.push(o.read({ contextTime: 0, performanceTime: 0 }));
            seen.push(at(0.06, 344.5), at(0.17, 354.7), at(0.3, 364.8));
            seen.push(at(10.2, 364.9)); // two in a row agree: the origin
            seen.push(at(10.2, 380)); // the same callback read again
            // Jitter within the slack, one reading far out.
            for (const [t, off] of [[20, 365.8], [30, 364.1], [40, 372], [50, 364.6], [60, 365.5]]) seen.push(at(t, off));
            const movesThroughJitter = o.moves;
            // The output stalls 5 ms: once most recent readings say so.
            const after = [];
            for (let t = 70; t < 200; t += 10) after.push(at(t, 369.9));
            return { seen, movesThroughJitter, after, moves: o.moves };
        });
        const near = (v, ms) => v !== null && Math.abs(v - ms) < 1e-6;
        assert.deepEqual(r.seen.slice(0, 4), [null, null, null, null], 'no origin from readings that run apart');
        assert.ok(r.seen.slice(4).every((v) => near(v, 364.9)), `one origin through the jitter: ${r.seen}`);
        assert.equal(r.movesThroughJitter, 0);
        assert.ok(near(r.after[0], 364.9), 'one reading does not move it');
        assert.ok(near(r.after[r.after.length - 1], 369.9), 'the stall moves it');
        assert.equal(r.moves, 1, 'once');
        await page.close();
    });
});

describe('the dialogue', () => {
    test('keys and buttons drive it as the console program (a, r, 1, 2), and a dropped song plays', async () => {
        const page = await pageWithSong(null);
        const soundfonts = [];
        page.on('request', (r) => { if (r.url().endsWith('.sf2')) soundfonts.push(r.url()); });
        const text = () => page.evaluate(() => document.getElementById('console').textContent);
        const state = () => page.evaluate(() => window.kestravon.page.state);
        const board = 'select which board..R/A';
        assert.equal((await text()).trim(), board);
        await page.keyboard.press('x'); // dropped without a word
        await page.keyboard.press('1');
        assert.equal(await state(), 'ask');
        await page.keyboard.press('a');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing');
        assert.match(await text(), /PLAYING {2}ADLIB KESTRAVON MUSIC[^]*1 for DOS\/2 to RESELECT/);
        await page.waitForFunction(() => /^AdLib {2}0:0[1-9]/.test(document.getElementById('status').textContent), { timeout: 10000 });
        await page.screenshot({ path: path.join(h.ARTEFACTS, 'adlib-playing.png') });
        assert.deepEqual(soundfonts, [], 'no soundfont for the AdLib');
        await page.keyboard.press('2');
        await page.waitForFunction(() => window.kestravon.page.state === 'ask');
        assert.ok((await text()).trim().endsWith(board));
        await page.click('#key-r');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing', { timeout: 20000 });
        assert.match(await text(), /loading files\.\.\.Please Wait[^]*ROLAND[^]*1 for DOS\/2 to RESELECT/i);
        await page.waitForFunction(() => /^Roland LAPC-I {2}0:0[1-9]/.test(document.getElementById('status').textContent), { timeout: 10000 });
        await page.screenshot({ path: path.join(h.ARTEFACTS, 'roland-playing.png') });
        assert.equal(soundfonts.length, 1, 'the soundfont once the Roland is chosen');
        await page.click('#key-1');
        await page.waitForFunction(() => window.kestravon.page.state === 'ended');

        // A song dropped on the page: the question again, then it plays.
        const scale = fs.readFileSync(h.testSong('scale')).toString('base64');
        await page.evaluate((b64) => {
            const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
            const dt = new DataTransfer();
            dt.items.add(new File([bin], 'scale.mid', { type: 'audio/midi' }));
            document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
        }, scale);
        await page.waitForFunction(() => document.getElementById('song-name').textContent === 'scale.mid');
        await page.waitForFunction(() => window.kestravon.page.state === 'ask');
        await page.keyboard.press('a');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing');
        await page.waitForFunction(() => window.kestravon.page.status && window.kestravon.page.status.notes > 0, { timeout: 10000 });
        assert.equal(await page.evaluate(() => window.kestravon.page.song.length), fs.statSync(h.testSong('scale')).size);

        // The downloads, from the button: links to the files made.
        await page.$eval('#render-seconds', (e) => { e.value = '5'; });
        await page.click('#want-mid');
        await page.click('#render');
        const links = await page.$$eval('#downloads a', (as) => as.map((a) => a.download));
        assert.deepEqual(links, ['scale-adlib.wav', 'scale-adlib.vgm', 'scale-adlib.mid']);
        assert.deepEqual(page.errors, []);
        await page.close();
    });
});

describe('a live run by passes', () => {
    test('stops at the end of its passes, as key 1 does', async () => {
        const page = await pageWithSong(h.testSong('scale'));
        await page.$eval('#passes', (e) => { e.value = '1'; });
        await page.keyboard.press('a');
        await page.waitForFunction(() => window.kestravon.page.state === 'playing');
        await page.waitForFunction(() => window.kestravon.page.state === 'ended', { timeout: 20000 });
        const st = await page.evaluate(() => window.kestravon.status());
        assert.equal(st.playing, false);
        assert.equal(st.passes, 1);
        // The song's one pass is 3.6 s long: the stop came after it.
        assert.ok((st.frames - st.musicFrame) / 49716 > 3.5);
        await page.close();
    });

    for (const [board, name] of [['a', 'AdLib'], ['r', 'Roland']]) {
        test(`on the ${name}, with a fade, is silent by its stop: the fade ends on the stop the dry run planned from the music's start`, async (t) => {
            const page = await pageWithSong(h.testSong('scale'));
            await page.$eval('#passes', (e) => { e.value = '1'; });
            await page.$eval('#fade', (e) => { e.value = '0.5'; });
            await page.evaluate(() => { window.kestravon.page.nodeOptions = { recordFrames: 49716 * 10 }; });
            await page.keyboard.press(board);
            await page.waitForFunction(() => window.kestravon.page.state === 'ended', { timeout: 20000 });
            const got = await page.evaluate(async (b) => {
                const k = window.kestravon;
                const st = await k.status();
                const rec = await k.ask('recorded');
                // Frame k of the recording is virtual time k / 49716 s.
                const stopFrame = Math.floor(st.stopSeconds * 49716);
                const plan = k.plan(1, b);
                const fadeEndFrame = Math.ceil((st.musicSeconds + plan) * 49716);
                const peak = (from, to) => {
                    let p = 0;
                    for (let i = Math.max(0, from); i < Math.min(to, rec.frames); ++i) p = Math.max(p, Math.abs(rec.left[i]));
                    return p;
                };
                return {
                    plan, music: st.musicSeconds, stop: st.stopSeconds, frames: rec.frames,
                    loud: peak(Math.floor(st.musicSeconds * 49716), Math.floor((st.musicSeconds + 2) * 49716)),
                    atStop: peak(stopFrame - 128, stopFrame),
                    afterFade: peak(fadeEndFrame, stopFrame),
                };
            }, board);
            t.diagnostic(`music at ${got.music.toFixed(4)} s, planned stop ${got.plan.toFixed(4)} s after it, stop at ${got.stop.toFixed(4)} s`);
            assert.ok(got.frames > got.stop * 49716, 'the recording holds the stop');
            // The song's one pass is more than 3.5 s long, counted from the music's start.
            assert.ok(got.plan > 3.5, `planned ${got.plan} s`);
            // The fade, set at the music's start, ends on the stop the dry run
            // found; the live stop comes after the block the pass ends in, within
            // the core's piece of 4096 frames it renders ahead of the pull.
            const fadeEnd = got.music + got.plan;
            assert.ok(fadeEnd <= got.stop + 1e-9, `the fade ends at ${fadeEnd} s, after the stop at ${got.stop} s`);
            assert.ok(got.stop - fadeEnd < (4096 + 128) / 49716, `the stop ${got.stop - fadeEnd} s after the fade's end`);
            assert.ok(got.loud > 0.01, `the music sounds before the fade: ${got.loud}`);
            // The Roland's synthesiser, mixed in after the core, fades with it.
            assert.ok(got.atStop < 1e-6, `below -120 dBFS in the block before the stop: ${got.atStop}`);
            assert.equal(got.afterFade, 0, 'silence from the fade\'s end to the stop');
            await page.close();
        });
    }
});
