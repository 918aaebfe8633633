// The page: the console's dialogue (the driver's own words, keys a, r, 1, 2),
// the live player in an AudioWorklet at 49716 Hz, the Roland through the
// synthesiser in the worklet or a Web MIDI port, the picture of the voices,
// and the downloads made offline by a core of the page's own.
'use strict';

const RATE_HZ = 49716;
// Choice: a Web MIDI port gets each message this long after the moment the
// sound card plays, as the program's --midi-latency: room for the page's
// 20 ms polls of the worklet and the card's own buffer.
const MIDI_LATENCY_MS = 100;
// The worklet is asked for MIDI for a port every POLL_MS, for the picture
// every PICTURE_MS.
const POLL_MS = 20;
const PICTURE_MS = 50;

// A Web MIDI timestamp is on performance.now()'s clock, the music's time on
// the audio context's. getOutputTimestamp() pairs the two only to within a
// callback of the audio output, and while the output starts its readings run
// apart by whole callbacks: stamped from a fresh reading each, the messages
// would jitter by milliseconds against the music. An Origin keeps one place
// of the context's time 0 on performance.now()'s clock: taken once two
// readings in a row agree, and moved only when the median of the recent
// readings has left it by more than ORIGIN_SLACK_MS (the clocks drift apart,
// or the output stalled).
const ORIGIN_SLACK_MS = 2;
const ORIGIN_READINGS = 9;

class Origin {
    constructor() {
        this.value = null; // ms, or null while no reading can be trusted
        this.moves = 0;
        this.contextTime = 0;
        this.previous = null;
        this.recent = [];
    }

    // Takes one getOutputTimestamp(); returns the origin.
    read(ts) {
        if (!(ts.contextTime > this.contextTime)) return this.value; // not started, or the same callback
        this.contextTime = ts.contextTime;
        const reading = ts.performanceTime - ts.contextTime * 1000;
        if (this.value === null) {
            if (this.previous !== null && Math.abs(reading - this.previous) <= ORIGIN_SLACK_MS) {
                this.value = reading;
                this.recent = [reading];
            }
            this.previous = reading;
            return this.value;
        }
        this.recent.push(reading);
        if (this.recent.length > ORIGIN_READINGS) this.recent.shift();
        const sorted = [...this.recent].sort((a, b) => a - b);
        const median = sorted[sorted.length >> 1];
        if (Math.abs(median - this.value) > ORIGIN_SLACK_MS) {
            this.value = median;
            ++this.moves;
        }
        return this.value;
    }
}

const $ = (id) => document.getElementById(id);

const page = {
    wasmModule: null,
    core: null, // the page's own core: offline runs and the console's words
    song: null,
    songName: 'vorlek.mid',
    fx: null,
    context: null,
    node: null,
    state: 'off', // off, ask, playing, ended
    board: null,
    synthLoaded: false,
    soundfont: null,
    midiAccess: null,
    midiPort: null,
    midiWaiting: [], // drained for the port, not yet sent
    origin: new Origin(), // the context's time 0 on performance.now()'s clock
    nodeOptions: {}, // more of the worklet's options, for the tests (e.g. recordFrames)
    status: null,
    requests: new Map(),
    nextRequest: 1,
    consoleText: '',
};

function say(text) {
    page.consoleText += text.replace(/\r\n/g, '\n');
    const c = $('console');
    c.textContent = page.consoleText;
    c.scrollTop = c.scrollHeight;
}

// The driver's console messages, from the core, without their "$".
function message(n) {
    return page.core.UTF8ToString(page.core._kvw_message(n)).replace(/\$$/, '');
}

async function instantiate() {
    return createKestravon({
        instantiateWasm: (imports, receive) => {
            WebAssembly.instantiate(page.wasmModule, imports).then((instance) => receive(instance));
            return {};
        },
    });
}

async function load() {
    const [wasm, song] = await Promise.all([
        fetch('kestravon.wasm').then((r) => r.arrayBuffer()),
        fetch('vorlek.mid').then((r) => r.arrayBuffer()),
    ]);
    page.wasmModule = await WebAssembly.compile(wasm);
    page.core = await instantiate();
    // The core list offers the cores this build of the core has.
    const cores = page.core.UTF8ToString(page.core._kvw_opl_cores()).split(',');
    for (const option of [...$('emulator').options]) if (!cores.includes(option.value)) option.remove();
    page.core.FS.mkdir('/out');
    page.song = new Uint8Array(song);
    await begin();
}

// ---- the live run ----------------------------------------------------------------------

function settings() {
    return {
        songNumber: Number($('song-number').value),
        gainDb: Number($('gain').value) || 0,
        passes: Math.max(0, Math.floor(Number($('passes').value) || 0)),
        fadeS: Math.max(0, Number($('fade').value) || 0),
        oplRaw: $('opl-output').value === 'raw',
        emulator: $('emulator').value,
    };
}

async function openNode(extra = {}) {
    if (!page.context) page.context = new AudioContext({ sampleRate: RATE_HZ, latencyHint: 'interactive' });
    if (!page.workletLoaded) {
        await page.context.audioWorklet.addModule('worklet.js');
        page.workletLoaded = true;
    }
    closeNode();
    const s = settings();
    page.node = new AudioWorkletNode(page.context, 'kestravon', {
        numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
        processorOptions: {
            wasmModule: page.wasmModule, song: page.song.slice().buffer, fx: page.fx ? page.fx.slice().buffer : null,
            emulator: s.emulator, oplRaw: s.oplRaw, gainDb: s.gainDb, passes: s.passes, ...page.nodeOptions, ...extra,
        },
    });
    page.node.port.onmessage = (e) => onWorklet(e.data);
    page.node.connect(page.context.destination);
    page.synthLoaded = false;
    if (page.midiPort) command({ cmd: 'port', on: true });
    await page.context.resume();
}

function closeNode() {
    page.midiWaiting = [];
    if (!page.node) return;
    page.node.disconnect();
    page.node.port.onmessage = null;
    page.node = null;
}

function command(c) {
    if (!page.node) return Promise.resolve(-1);
    const id = page.nextRequest++;
    return new Promise((resolve) => {
        page.requests.set(id, resolve);
        page.node.port.postMessage({ type: 'command', command: c, id });
    });
}

function ask(type, extra = {}) {
    return new Promise((resolve) => {
        const reply = type === 'status' ? 'status' : type === 'drain' ? 'midi' : type;
        page.waiting = page.waiting || {};
        (page.waiting[reply] = page.waiting[reply] || []).push(resolve);
        page.node.port.postMessage({ type, ...extra });
    });
}

function onWorklet(m) {
    if (m.type === 'result') {
        const resolve = page.requests.get(m.id);
        page.requests.delete(m.id);
        if (resolve) resolve(m.result);
        return;
    }
    const waiting = page.waiting && page.waiting[m.type];
    if (waiting && waiting.length) waiting.shift()(m);
}

// The console program's start: the question.
async function begin() {
    closeNode();
    page.state = 'ask';
    page.board = null;
    say(message(0));
    updateButtons();
}

// A key, as the console program takes it: lower case only; other keys are
// dropped without a word.
async function key(k) {
    if (page.busy) return;
    page.busy = true;
    try {
        if (page.state === 'ask' && (k === 'a' || k === 'r')) await choose(k);
        else if (page.state === 'playing' && (k === '1' || k === '2')) await stop(k);
        else if (page.state === 'ended' && (k === 'a' || k === 'r')) {
            page.consoleText = '';
            await begin();
            await choose(k);
        }
    } finally {
        page.busy = false;
        updateButtons();
    }
}

async function choose(k) {
    const s = settings();
    await openNode();
    if (k === 'a') {
        await command({ cmd: 'load', board: 1 });
        say(message(3));
    } else {
        say(message(1));
        if (!page.midiPort) await startSynth();
        await command({ cmd: 'load', board: 0 });
        say(message(2));
    }
    page.board = k;
    // The fade before a stop by the passes: where the passes end, found by
    // the program's dry run before the music starts; the worklet sets it as
    // the music starts.
    const stop = s.passes > 0 && s.fadeS > 0 ? plan(s.passes, k) : null;
    const fade = stop === null ? null : { stop, length: s.fadeS };
    const result = await command({ cmd: 'music', song: s.songNumber, fade });
    say(message(4));
    page.state = result === 0 ? 'playing' : 'ended';
}

async function stop(k) {
    await command({ cmd: 'stop' });
    if (page.midiPort) await sendMidi();
    if (k === '1') {
        page.state = 'ended';
        say('\n');
    } else {
        page.state = 'ask';
        say(message(0));
    }
}

// The soundfont, when the Roland is first chosen (never for the AdLib).
async function startSynth() {
    if (page.synthLoaded) return;
    if (!page.soundfont) {
        const [sf] = await Promise.all([
            fetch('sf_GMbank.sf2').then((r) => r.arrayBuffer()),
            page.synthScripts || (page.synthScripts = page.context.audioWorklet.addModule('libfluidsynth-2.4.6.js')
                .then(() => page.context.audioWorklet.addModule('js-synthesizer.worklet.min.js'))),
        ]);
        page.soundfont = sf;
    }
    const reply = await ask('synth', { soundfont: page.soundfont });
    if (!reply.ok) say('(the synthesiser cannot play: ' + reply.error + ')\n');
    page.synthLoaded = reply.ok;
}

function status() {
    return page.node ? ask('status') : Promise.resolve(null);
}

// ---- Web MIDI --------------------------------------------------------------------------

// Asked only when a port is to be used, with system-exclusive messages (the
// driver sends them).
async function midiPorts() {
    if (!navigator.requestMIDIAccess) {
        say('(this browser has no Web MIDI)\n');
        return;
    }
    page.midiAccess = await navigator.requestMIDIAccess({ sysex: true });
    const select = $('midi-out');
    while (select.options.length > 1) select.remove(1);
    for (const output of page.midiAccess.outputs.values()) {
        const o = document.createElement('option');
        o.value = output.id;
        o.textContent = output.name;
        select.appendChild(o);
    }
}

function chooseMidiOut() {
    const id = $('midi-out').value;
    if (page.midiPort) halt(page.midiPort);
    page.midiWaiting = [];
    page.midiPort = id && page.midiAccess ? page.midiAccess.outputs.get(id) : null;
    command({ cmd: 'port', on: !!page.midiPort });
}

// Sends what the worklet has for the port, each message stamped with the
// moment its virtual time is played (the worklet's first frame is virtual time
// 0) plus MIDI_LATENCY_MS. Until the clocks are paired the messages wait here:
// that is a few callbacks, well inside the latency.
async function sendMidi() {
    const port = page.midiPort;
    if (!port || !page.node) return;
    const node = page.node;
    const [st, m] = await Promise.all([ask('status'), ask('drain')]);
    if (page.midiPort !== port || page.node !== node) return; // another port or run, or the page closes
    page.midiWaiting.push(...m.messages);
    const origin = page.origin.read(page.context.getOutputTimestamp());
    if (origin === null) return;
    const start = origin + (st.firstFrame / RATE_HZ) * 1000 + MIDI_LATENCY_MS;
    for (const r of page.midiWaiting) port.send(r.bytes, start + r.seconds * 1000);
    page.midiWaiting = [];
}

// All Sound Off, All Notes Off, Reset All Controllers on the 16 channels, now.
function halt(port) {
    for (let c = 0; c < 16; ++c) for (const cc of [120, 123, 121]) port.send([0xB0 | c, cc, 0]);
}

// ---- the status line and the picture ---------------------------------------------------------

function clock(seconds) {
    const m = Math.floor(seconds / 60);
    const s = seconds - 60 * m;
    return `${m}:${s.toFixed(1).padStart(4, '0')}`;
}

const RHYTHM = ['BD', 'SD', 'TOM', 'CY', 'HH'];
const view = { level: 0, bars: new Float32Array(16), starts: [] };

function draw(st) {
    const canvas = $('voices');
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, canvas.width, canvas.height);
    if (!st || !st.ready) return;
    const roland = page.board === 'r';
    if (page.viewBoard !== page.board) {
        view.starts = [];
        view.bars.fill(0);
        page.viewBoard = page.board;
    }
    const labels = roland ? [...Array(16).keys()].map((c) => `${c + 1}`) : [...Array(9).keys()].map((c) => `${c + 1}`).concat(RHYTHM);
    const count = labels.length;
    const w = canvas.width / count;
    for (let i = 0; i < count; ++i) {
        const starts = roland ? st.midiStarts[i] : st.oplStarts[i];
        const on = roland ? st.midi[i] > 0 : st.opl[i] > 0;
        if (view.starts[i] !== undefined && view.starts[i] !== starts) view.bars[i] = 1; // a note started
        else if (on) view.bars[i] = Math.max(view.bars[i] * 0.97, 0.6);
        else view.bars[i] *= 0.85;
        view.starts[i] = starts;
        const h = view.bars[i] * (canvas.height - 24);
        const rhythmVoice = !roland && i >= 9;
        g.fillStyle = rhythmVoice ? (st.rhythm ? '#e8a33d' : '#553') : (roland ? '#5b9bd5' : '#6cc06c');
        g.fillRect(i * w + 3, canvas.height - 20 - h, w - 6, h);
        g.fillStyle = '#aaa';
        g.font = '11px monospace';
        g.fillText(labels[i], i * w + 4, canvas.height - 6);
    }
    view.level = Math.max(st.peak, view.level * 0.8);
    $('level').style.width = `${Math.min(1, view.level) * 100}%`;
}

async function poll() {
    const now = performance.now();
    const picture = !page.stillPicture && !(now < (page.nextPicture || 0));
    if (page.node && page.midiPort && !picture) await sendMidi();
    if (page.node && picture) {
        page.nextPicture = now + PICTURE_MS;
        const st = await status();
        page.status = st;
        if (st && st.ready) {
            if (page.state === 'playing' && st.passesEnded) {
                page.state = 'ended';
                say('\n');
                updateButtons();
            }
            const board = st.board === 0 ? 'Roland LAPC-I' : 'AdLib';
            const played = clock(Math.max(0, st.frames - st.musicFrame) / RATE_HZ);
            const notes = `${st.notes} ${st.notes === 1 ? 'note' : 'notes'}`;
            $('status').textContent = page.board ? `${board}  ${played}  pass ${st.passes + 1}  ${notes}` : '';
            if (page.midiPort) await sendMidi();
        }
        draw(st);
    }
    setTimeout(poll, POLL_MS);
}

function updateButtons() {
    const asking = page.state === 'ask' || page.state === 'ended';
    $('key-a').disabled = $('key-r').disabled = !asking;
    $('key-1').disabled = $('key-2').disabled = page.state !== 'playing';
    const fx = page.state === 'playing' && page.board === 'r';
    $('fx-1').disabled = $('fx-2').disabled = !fx;
}

// ---- songs -------------------------------------------------------------------------------

async function newSong(bytes, name) {
    page.song = new Uint8Array(bytes);
    page.songName = name;
    $('song-name').textContent = name;
    if (page.node) await command({ cmd: 'stop' });
    page.consoleText = '';
    await begin();
}

// ---- the offline run ------------------------------------------------------------------------

function cString(M, text) {
    const size = text.length * 4 + 1;
    const p = M._malloc(size);
    M.stringToUTF8(text, p, size);
    return p;
}

// The program's offline run of the same song and settings, made by the
// page's core. o: { board: 'a'|'r', songNumber, seconds (null: by passes),
// passes, fadeS, tailS, gainDb, oplRaw, emulator, wav, vgm, mid }. Gives
// { wav, vgm, mid } as Uint8Arrays (those asked for) or throws.
function offline(o) {
    const M = page.core;
    const song = M._malloc(page.song.length);
    M.HEAPU8.set(page.song, song);
    const err = M._malloc(256);
    M.HEAPU8[err] = 0;
    const paths = { wav: '/out/render.wav', vgm: '/out/capture.vgm', mid: '/out/capture.mid' };
    const ptrs = {};
    for (const k of Object.keys(paths)) ptrs[k] = o[k] ? cString(M, paths[k]) : 0;
    const emu = cString(M, o.emulator || 'kestravon');
    // The song file's name, as the program takes it from --song: the files' title.
    const name = cString(M, page.songName);
    const seconds = o.seconds === null || o.seconds === undefined ? -1 : o.seconds * 1000;
    const result = M._kvw_offline(song, page.song.length, name, o.board.charCodeAt(0), o.songNumber ?? 1, seconds,
        o.passes || 0, (o.fadeS || 0) * 1000, (o.tailS ?? 2) * 1000, o.gainDb || 0, emu, o.oplRaw ? 1 : 0,
        ptrs.wav, ptrs.vgm, ptrs.mid, err, 256);
    const text = M.UTF8ToString(err);
    const out = {};
    for (const k of Object.keys(paths)) {
        if (ptrs[k]) {
            if (result === 0) out[k] = M.FS.readFile(paths[k]);
            M._free(ptrs[k]);
            try { M.FS.unlink(paths[k]); } catch (e) { /* not made */ }
        }
    }
    M._free(song);
    M._free(err);
    M._free(emu);
    M._free(name);
    if (result !== 0) throw new Error(text || 'the run failed');
    return out;
}

// Where a run by `passes` passes on `board` ('a' or 'r') with the page's
// settings stops, in seconds after the music starts (the core's dry run,
// kvw_plan_passes); null when the song does not end its passes within an
// hour of music.
function plan(passes, board) {
    const M = page.core;
    const s = settings();
    const song = M._malloc(page.song.length);
    M.HEAPU8.set(page.song, song);
    const emu = cString(M, s.emulator || 'kestravon');
    const stop = M._kvw_plan_passes(song, page.song.length, board.charCodeAt(0), s.songNumber, passes, emu,
        s.oplRaw ? 1 : 0, s.gainDb);
    M._free(song);
    M._free(emu);
    return stop < 0 ? null : stop;
}

function makeDownloads() {
    const s = settings();
    const seconds = Number($('render-seconds').value) || 0;
    const board = $('render-board').value;
    const o = {
        board, songNumber: s.songNumber, seconds: seconds > 0 ? seconds : null, passes: s.passes,
        fadeS: s.fadeS, tailS: Number($('render-tail').value) || 0, gainDb: s.gainDb, oplRaw: s.oplRaw,
        emulator: s.emulator, wav: $('want-wav').checked && board === 'a', vgm: $('want-vgm').checked,
        mid: $('want-mid').checked,
    };
    const box = $('downloads');
    box.textContent = '';
    let made;
    try {
        made = offline(o);
    } catch (e) {
        box.textContent = String(e.message);
        return;
    }
    const base = page.songName.replace(/\.[^.]*$/, '') + (board === 'r' ? '-roland' : '-adlib');
    const types = { wav: 'audio/wav', vgm: 'application/octet-stream', mid: 'audio/midi' };
    for (const k of ['wav', 'vgm', 'mid']) {
        if (!made[k]) continue;
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob([made[k]], { type: types[k] }));
        a.download = `${base}.${k}`;
        a.textContent = `${a.download} (${made[k].length} bytes)`;
        box.appendChild(a);
    }
}

// The live player's pull, made here instead of in the worklet: `commands`
// as the worklet takes them, before the first pull, then `frames` frames
// pulled 128 at a time. Gives { left, right }.
function pulled(commands, frames) {
    const M = page.core;
    const s = settings();
    const song = M._malloc(page.song.length);
    M.HEAPU8.set(page.song, song);
    const err = M._malloc(256);
    const emu = cString(M, s.emulator);
    const p = M._kvw_open(song, page.song.length, 0, 0, emu, s.oplRaw ? 1 : 0, s.gainDb, err, 256);
    if (!p) throw new Error(M.UTF8ToString(err));
    for (const c of commands) {
        if (c.cmd === 'load') M._kvw_load_files(p, c.board);
        if (c.cmd === 'music') M._kvw_do_music(p, c.song);
    }
    const left = new Float32Array(frames);
    const right = new Float32Array(frames);
    for (let at = 0; at < frames; at += 128) {
        M._kvw_render(p, 128);
        const n = Math.min(128, frames - at);
        left.set(M.HEAPF32.subarray(M._kvw_left(p) >> 2, (M._kvw_left(p) >> 2) + n), at);
        right.set(M.HEAPF32.subarray(M._kvw_right(p) >> 2, (M._kvw_right(p) >> 2) + n), at);
    }
    M._kvw_close(p);
    M._free(song);
    M._free(err);
    M._free(emu);
    return { left, right };
}

// ---- wiring -------------------------------------------------------------------------------

document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    if (['a', 'r', '1', '2'].includes(e.key)) {
        e.preventDefault();
        key(e.key);
    }
});
for (const k of ['a', 'r', '1', '2']) $(`key-${k}`).addEventListener('click', () => key(k));
$('song-file').addEventListener('change', async (e) => {
    const f = e.target.files[0];
    if (f) await newSong(await f.arrayBuffer(), f.name);
});
$('fx-file').addEventListener('change', async (e) => {
    const f = e.target.files[0];
    if (f) page.fx = new Uint8Array(await f.arrayBuffer());
});
for (const c of [1, 2]) {
    $(`fx-${c}`).addEventListener('click', () =>
        command({ cmd: 'fx', channel: c, offset: Number($('fx-offset').value) || 0, delay: 0 }));
}
document.addEventListener('dragover', (e) => {
    e.preventDefault();
    document.body.classList.add('dragging');
});
document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
document.addEventListener('drop', async (e) => {
    e.preventDefault();
    document.body.classList.remove('dragging');
    const f = e.dataTransfer.files[0];
    if (f) await newSong(await f.arrayBuffer(), f.name);
});
$('midi-ports').addEventListener('click', midiPorts);
$('midi-out').addEventListener('change', chooseMidiOut);
$('render').addEventListener('click', makeDownloads);
// Closing the page: the port's halt is the last it is sent.
window.addEventListener('pagehide', () => {
    if (!page.midiPort) return;
    const port = page.midiPort;
    page.midiPort = null;
    closeNode();
    halt(port);
});

// For the tests, and for anyone at the console.
window.kestravon = { page, key, offline, pulled, status, ask, command, openNode, newSong, sendMidi, plan, startSynth, Origin };
window.kestravonReady = load().then(() => poll());
