// The page's costs: the core's per second of music in WebAssembly (in node's
// V8 and in chromium's page) against the same core native (libkestravon),
// on both boards, and the worklet's share of one core in real time, from
// the CPU time chromium's processes take while the page plays against
// while it stands still, and after a stop against standing still. Prints one
// line per figure.
//
// usage: node bench/bench.mjs NATIVE_PULL   (scripts/bench-web runs it)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import * as h from '../test/harness.mjs';

const SECONDS = 60;
const ROUNDS = 5;
const REAL_TIME_S = Number(process.env.REAL_TIME_S || 20);
// The chip core of the node figures (EMULATOR=nuked needs a page built with WEB_ADPLUG=1).
const EMULATOR = process.env.EMULATOR || 'kestravon';
const nativePull = process.argv[2];

function best(times) {
    return Math.min(...times);
}

// ms of computing per second of music, natively.
function native(board) {
    const r = spawnSync(nativePull, [h.DEMO_SONG, String(board), String(SECONDS), String(ROUNDS)], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(r.stderr);
    return Number(r.stdout.trim());
}

// The same in node's V8.
async function inNode(board) {
    const require = createRequire(import.meta.url);
    const create = require(path.join(h.SITE, 'kestravon.js'));
    const M = await create({ wasmBinary: fs.readFileSync(path.join(h.SITE, 'kestravon.wasm')) });
    const song = fs.readFileSync(h.DEMO_SONG);
    const sp = M._malloc(song.length);
    M.HEAPU8.set(song, sp);
    const err = M._malloc(256);
    const emu = M._malloc(16);
    M.stringToUTF8(EMULATOR, emu, 16);
    const times = [];
    for (let r = 0; r < ROUNDS; ++r) {
        const p = M._kvw_open(sp, song.length, 0, 0, emu, 0, 0, err, 256);
        M._kvw_load_files(p, board);
        M._kvw_do_music(p, 1);
        const start = performance.now();
        for (let done = 0; done < SECONDS * 49716; done += 128) M._kvw_render(p, 128);
        times.push((performance.now() - start) / SECONDS);
        M._kvw_close(p);
    }
    return best(times);
}

// The same in chromium's page (its main thread).
async function inPage(page, board) {
    return page.evaluate((b, seconds, rounds) => {
        const times = [];
        for (let r = 0; r < rounds; ++r) {
            const start = performance.now();
            window.kestravon.pulled([{ cmd: 'load', board: b }, { cmd: 'music', song: 1 }], seconds * 49716);
            times.push((performance.now() - start) / seconds);
        }
        return Math.min(...times);
    }, board, SECONDS, ROUNDS);
}

// CPU seconds (user + system) of each of chromium's processes now, by pid.
function chromiumCpu(browserPid) {
    const ticks = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim());
    const all = [browserPid];
    for (let i = 0; i < all.length; ++i) {
        const r = spawnSync('ps', ['-o', 'pid=', '--ppid', String(all[i])], { encoding: 'utf8' });
        for (const line of r.stdout.split('\n')) if (line.trim()) all.push(Number(line.trim()));
    }
    const cpu = new Map();
    for (const pid of all) {
        try {
            const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
            cpu.set(pid, (Number(f[11]) + Number(f[12])) / ticks);
        } catch (e) { /* gone */ }
    }
    return cpu;
}

// The CPU seconds chromium's processes took between two looks.
function cpuBetween(before, later) {
    let total = 0;
    for (const [pid, t] of later) total += t - (before.get(pid) || 0);
    return total;
}

// `picture`: whether the page polls the worklet and draws its picture (the
// status line, the voices, the level) meanwhile.
async function realTimeShare(b, page, board, picture) {
    const pid = b.process().pid;
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    // Standing still: the page open, its poll running, no worklet.
    await wait(1000);
    let c0 = chromiumCpu(pid);
    await wait(REAL_TIME_S * 1000);
    const idle = cpuBetween(c0, chromiumCpu(pid)) / REAL_TIME_S;
    await page.evaluate(async (k, still) => {
        window.kestravon.page.stillPicture = still;
        await window.kestravon.key(k);
    }, board === 1 ? 'a' : 'r', !picture);
    await wait(2000);
    c0 = chromiumCpu(pid);
    await wait(REAL_TIME_S * 1000);
    const playing = cpuBetween(c0, chromiumCpu(pid)) / REAL_TIME_S;
    await page.evaluate(() => window.kestravon.key('1'));
    // After the stop: the audio graph suspended, the poll ended.
    await wait(2000);
    c0 = chromiumCpu(pid);
    await wait(REAL_TIME_S * 1000);
    const stopped = cpuBetween(c0, chromiumCpu(pid)) / REAL_TIME_S;
    return { idle, playing, stopped, share: playing - idle };
}

const site = await h.serve();
const b = await h.browser();
try {
    const page = await h.openPage(b, site.url);
    for (const [name, board] of [['AdLib', 1], ['Roland', 0]]) {
        const n = native(board);
        const v8 = await inNode(board);
        const pg = await inPage(page, board);
        console.log(`core ${name}: native ${n.toFixed(3)} ms per second of music, wasm in node ${v8.toFixed(3)} (${(v8 / n).toFixed(2)}x), wasm in chromium ${pg.toFixed(3)} (${(pg / n).toFixed(2)}x)`);
    }
    for (const [name, board] of [['AdLib', 1], ['Roland (core and synthesiser)', 0]]) {
        for (const picture of [false, true]) {
            const p = await h.openPage(b, site.url);
            const r = await realTimeShare(b, p, board, picture);
            console.log(`${name} in real time, ${picture ? 'with' : 'without'} the picture: ${(100 * r.share).toFixed(1)} % of one core (chromium ${(100 * r.playing).toFixed(1)} % playing, ${(100 * r.idle).toFixed(1)} % standing still, ${(100 * r.stopped).toFixed(1)} % after the stop: ${(100 * (r.stopped - r.idle)).toFixed(1)} % above standing still)`);
            await p.close();
        }
    }
} finally {
    await b.close();
    site.server.close();
}
