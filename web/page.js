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
const PICTURE_MS = 66;
// Without the picture the status line is brought up to date every STATUS_MS.
const STATUS_MS = 250;
// How long the sound may take to start before the page says it cannot.
const AUDIO_START_MS = 3000;
// After a stop, the sound card is given this long for the last block and
// the synthesiser's release, then the audio graph is suspended: no work.
const QUIET_MS = 300;
// A seek by the keyboard's arrows on the progress bar.
const SEEK_STEP_S = 5;
// Where the page keeps the listener's choice of the picture.
const PICTURE_KEY = 'kestravon.picture';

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
    paused: false,
    polling: false, // the poll loop runs only while a run plays
    polls: 0, // how many times it has asked the worklet (the tests watch it stand still)
    marks: null, // { key, stops: [seconds after the music's start of each pass end] }
    runCommands: null, // the live run's commands from its start, for a seek
    runFx: false, // the live run has the effect file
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

// One line for the listener beside the console: what went wrong and what to
// do; empty hides it.
function notice(text) {
    const n = $('notice');
    n.textContent = text || '';
    n.hidden = !text;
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
    page.core.FS.mkdir('/out');
    page.song = new Uint8Array(song);
    coreNames();
    showSongFacts();
    await begin();
}

// The chip cores this build of the core has, the default first, each with
// what it is.
const CORE_WORDS = {
    kestravon: 'this program\'s own: sample for sample what nuked computes, for less',
    nuked: 'the most exact: computed as the chip does, step by step',
    mame: 'MAME\'s emulation: close to the chip, lighter',
    dosbox: 'DOSBox\'s emulation: light, about 0.03 % sharp here',
    ken: 'Ken Silverman\'s emulation: the oldest and lightest, with softer attacks',
};

function coreNames() {
    const names = page.core.UTF8ToString(page.core._kvw_opl_cores()).split(',');
    const select = $('emulator');
    select.textContent = '';
    names.forEach((name, i) => {
        const o = document.createElement('option');
        o.value = name;
        o.textContent = i === 0 ? `${name} (the default)` : name;
        select.appendChild(o);
    });
    const why = () => {
        $('emulator-why').textContent = CORE_WORDS[select.value] || 'another emulation of the chip';
    };
    select.addEventListener('change', why);
    why();
}

// ---- the settings' limits ----------------------------------------------------------------

// The controls the program's options check, each with its option and whether
// 0 means "not given" in the page (plays on; by the passes).
const CHECKED = [
    ['gain', '--gain', 'Volume', false], ['passes', '--passes', 'Stop after playing it', true],
    ['fade', '--fade', 'Fade out', false], ['render-seconds', '--seconds', 'Length', true],
    ['render-tail', '--tail', 'Silence after the stop', false],
];

// The program's refusal of a control's value (the core's kvp_refusal), or ''.
function refusalOf(id) {
    const [, option, name, zeroIsNone] = CHECKED.find((c) => c[0] === id);
    const value = $(id).value.trim();
    if (zeroIsNone && (value === '' || Number(value) === 0)) return '';
    const M = page.core;
    const o = cString(M, option);
    const v = cString(M, value === '' ? '(nothing)' : value);
    const out = M._malloc(256);
    const n = M._kvp_refusal(o, v, out, 256);
    const text = n ? `${name}: ${M.UTF8ToString(out)}` : '';
    M._free(o);
    M._free(v);
    M._free(out);
    return text;
}

// Marks each control the program would refuse; gives the first refusal, or ''.
function refusals() {
    let first = '';
    for (const [id] of CHECKED) {
        const text = refusalOf(id);
        if (text) $(id).setAttribute('aria-invalid', 'true');
        else $(id).removeAttribute('aria-invalid');
        if (text && !first) first = text;
    }
    return first;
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
    page.runFx = !!page.fx;
    if (page.midiPort) command({ cmd: 'port', on: true });
    await startAudio();
}

// Resumes the audio context; throws when it does not run within
// AUDIO_START_MS (no output device, or a browser that keeps it suspended).
async function startAudio() {
    const context = page.context;
    if (context.state === 'running') return;
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, AUDIO_START_MS); });
    await Promise.race([context.resume().catch(() => {}), late]);
    clearTimeout(timer);
    if (context.state !== 'running') throw new Error('audio');
}

const NO_AUDIO = 'The sound cannot start: this browser has no sound output it can use. ' +
    'Turn on or plug in a sound device (on Linux, a sound server such as PulseAudio must run), then press a or r again; ' +
    'the downloads below work without sound.';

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
    page.paused = false;
    say(message(0));
    updateButtons();
    drawIdle();
}

// A key, as the console program takes it: lower case only; other keys are
// dropped without a word.
// Keys that come while the page is busy with one are taken after it, in
// order, as the keyboard's buffer keeps them for the console program.
function key(k) {
    page.keys = (page.keys || Promise.resolve()).catch(() => {}).then(() => takeKey(k));
    return page.keys;
}

async function takeKey(k) {
    page.busy = true;
    try {
        if (page.state === 'ask' && (k === 'a' || k === 'r')) await chooseOrSay(k);
        else if (page.state === 'playing' && (k === '1' || k === '2')) await stop(k);
        else if (page.state === 'playing' && k === ' ') await pause(!page.paused);
        else if (page.state === 'ended' && (k === 'a' || k === 'r')) {
            page.consoleText = '';
            await begin();
            await chooseOrSay(k);
        }
    } finally {
        page.busy = false;
        updateButtons();
    }
}

// The board's key; when the sound cannot start, the page says so and the
// question waits again, every key usable.
async function chooseOrSay(k) {
    const refused = refusals();
    notice(refused);
    if (refused) return;
    try {
        await choose(k);
    } catch (e) {
        if (e.message !== 'audio') throw e;
        closeNode();
        page.state = 'ask';
        notice(NO_AUDIO);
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
    const music = { cmd: 'music', song: s.songNumber, fade };
    page.runCommands = [{ cmd: 'load', board: k === 'a' ? 1 : 0 }, music];
    const result = await command(music);
    say(message(4));
    page.state = result === 0 ? 'playing' : 'ended';
    page.marks = null;
    if (page.state === 'playing') startPolling();
}

async function stop(k) {
    await command({ cmd: 'stop' });
    if (page.midiPort) await sendMidi();
    page.paused = false;
    if (k === '1') {
        page.state = 'ended';
        say('\n');
    } else {
        page.state = 'ask';
        say(message(0));
        drawIdle();
    }
    quiet(page.state);
}

// After the music's end: the status line stands at the stop, and the audio
// graph is suspended once the last sound is out, so the page is back to
// what it costs standing still.
// `state`: the page's state after the stop; a key that has started another
// run by then leaves it be. After "2" the stopped run's node is closed too.
async function quiet(state) {
    const context = page.context;
    const node = page.node;
    await new Promise((r) => setTimeout(r, QUIET_MS));
    if (page.node !== node || page.state !== state || !context) return;
    if (page.midiPort) await sendMidi();
    if (state === 'ask') closeNode();
    await context.suspend();
    updatePause();
}

// Pause (true) or go on (false): the audio graph suspended or resumed, and
// with it the emulated clock, which moves only as the worklet pulls frames.
async function pause(on) {
    if (!page.context || page.state !== 'playing') return;
    if (on) {
        if (page.midiPort) await sendMidi();
        await page.context.suspend();
        page.paused = true;
    } else {
        page.origin = new Origin(); // the clocks paired anew after the gap
        try {
            await startAudio();
        } catch (e) {
            notice(NO_AUDIO);
            return;
        }
        page.paused = false;
    }
    updatePause();
    showStatus(await status());
}

function updatePause() {
    const b = $('pause');
    b.disabled = page.state !== 'playing';
    b.setAttribute('aria-pressed', String(page.paused));
    b.textContent = page.paused ? 'Go on (space)' : 'Pause (space)';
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

// ---- the status line, the progress bar and the picture -----------------------------------

// Minutes and whole seconds of the music, as a player shows them.
function clock(seconds) {
    const whole = Math.floor(seconds);
    const m = Math.floor(whole / 60);
    return `${m}:${String(whole - 60 * m).padStart(2, '0')}`;
}

// The seconds of music the run has played: virtual time since the music started.
function played(st) {
    return Math.max(0, st.frames - st.musicFrame) / RATE_HZ;
}

// The ends of the passes of the live run, in seconds after the music's start,
// from the core's dry run (kvw_plan_passes): enough of them to hold `seconds`
// and the run's own stop by passes. Kept until the song or the settings change.
function passMarks(seconds) {
    const s = settings();
    const key = `${page.board}/${s.songNumber}/${s.emulator}/${s.oplRaw}/${s.gainDb}/${page.song.length}/${page.songName}`;
    if (!page.marks || page.marks.key !== key) page.marks = { key, stops: [], endless: false };
    const m = page.marks;
    const want = s.passes > 0 ? s.passes : Math.max(2, m.stops.length);
    while (!m.endless && (m.stops.length < want || (s.passes === 0 && m.stops[m.stops.length - 1] < seconds))) {
        const stop = plan(m.stops.length + 1, page.board);
        if (stop === null || (m.stops.length && stop <= m.stops[m.stops.length - 1])) {
            m.endless = true;
            break;
        }
        m.stops.push(stop);
        if (m.stops.length > 1000) break;
    }
    return s.passes > 0 ? m.stops.slice(0, s.passes) : m.stops;
}

// The progress bar's span: the run's stop by passes, or the passes planned so far.
function showProgress(seconds) {
    const stops = passMarks(seconds);
    const bar = $('progress');
    if (!stops.length) {
        bar.dataset.span = '0';
        setScale('progress-bar', 0);
        return;
    }
    const span = Math.max(stops[stops.length - 1], seconds);
    bar.dataset.span = String(span);
    const pc = Math.min(100, (100 * seconds) / span);
    setScale('progress-bar', pc / 100);
    bar.setAttribute('aria-valuenow', String(Math.round(pc)));
    bar.setAttribute('aria-valuetext', `${clock(seconds)} of ${clock(span)}`);
    const marks = $('progress-marks');
    const wanted = stops.slice(0, -1).map((t) => (100 * t / span).toFixed(2)).join(',');
    if (marks.dataset.marks !== wanted) {
        marks.dataset.marks = wanted;
        marks.textContent = '';
        for (const at of wanted ? wanted.split(',') : []) {
            const e = document.createElement('span');
            e.style.left = `${at}%`;
            marks.appendChild(e);
        }
    }
}

function showStatus(st) {
    if (!st || !st.ready || !page.board) return;
    page.status = st;
    if (st.seeking) {
        // The run-up's progress, shown once it takes longer than a poll.
        const done = Math.floor((100 * st.seekAt) / Math.max(1, st.seekTo));
        setText('status', `${st.board === 0 ? 'Roland LAPC-I' : 'AdLib'}  going to ${clock(st.seekTo / RATE_HZ)}: ${done} %`);
        return;
    }
    const board = st.board === 0 ? 'Roland LAPC-I' : 'AdLib';
    const seconds = played(st);
    const notes = `${st.notes} ${st.notes === 1 ? 'note' : 'notes'}`;
    const stops = passMarks(seconds);
    const passes = settings().passes;
    const of = passes > 0 ? ` of ${passes}` : '';
    const each = stops.length ? ` (${clock(stops[0])} each)` : '';
    const paused = page.paused ? '  paused' : '';
    setText('status', `${board}  ${clock(seconds)}  play ${st.passes + 1}${of}${each}  ${notes}${paused}`);
    showProgress(seconds);
}

// A bar's length as a transform, which the compositor applies without a
// new layout; set only when it changed.
function setScale(id, fraction) {
    const value = `scaleX(${Math.min(1, Math.max(0, fraction)).toFixed(3)})`;
    const e = $(id);
    if (e.style.transform !== value) e.style.transform = value;
}

function setText(id, text) {
    const e = $(id);
    if (e.textContent !== text) e.textContent = text;
}

const RHYTHM = ['BD', 'SD', 'TOM', 'CY', 'HH'];
// The picture: one bar per voice, redrawn only where its height changed; the
// labels and the frame drawn once per board.
const view = { level: -1, bars: new Float32Array(16), drawn: new Int16Array(16), starts: [], board: undefined, idle: false };
const LABEL_H = 20;

function labels(roland) {
    return roland ? [...Array(16).keys()].map((c) => `${c + 1}`) : [...Array(9).keys()].map((c) => `${c + 1}`).concat(RHYTHM);
}

// The frame of the picture for `board` ('a', 'r', or null before a choice):
// the voices' labels, and what to press while nothing plays.
function drawFrame(board, hint) {
    const canvas = $('voices');
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, canvas.width, canvas.height);
    const names = labels(board === 'r');
    const w = canvas.width / names.length;
    g.font = '12px monospace';
    g.fillStyle = '#bbb';
    names.forEach((n, i) => g.fillText(n, i * w + 4, canvas.height - 6));
    g.fillStyle = '#ddd';
    g.font = '15px sans-serif';
    g.fillText(board === 'r' ? 'The Roland\'s 16 MIDI channels' : 'The AdLib\'s 9 voices and its 5 drums', 10, 22);
    if (hint) {
        g.font = '18px sans-serif';
        g.fillStyle = '#fff';
        g.fillText(hint, 10, canvas.height / 2);
    }
    view.drawn.fill(0);
    view.bars.fill(0);
    view.starts = [];
    view.board = board;
    view.idle = !!hint;
}

function drawIdle() {
    if (page.stillPicture) return;
    drawFrame(null, 'Press a for the AdLib or r for the Roland');
    setLevel(0);
}

function setLevel(v) {
    const pc = Math.round(Math.min(1, v) * 10) * 10;
    if (pc !== view.level) {
        view.level = pc;
        setScale('level', pc / 100);
    }
}

function draw(st) {
    if (!st || !st.ready || !page.board || st.seeking) return;
    const canvas = $('voices');
    const g = canvas.getContext('2d');
    const roland = page.board === 'r';
    if (view.board !== page.board || view.idle) drawFrame(page.board, null);
    const count = roland ? 16 : 14;
    const w = canvas.width / count;
    const top = 30;
    const room = canvas.height - LABEL_H - top;
    for (let i = 0; i < count; ++i) {
        const starts = roland ? st.midiStarts[i] : st.oplStarts[i];
        const on = roland ? st.midi[i] > 0 : st.opl[i] > 0;
        // Three heights, so the picture changes only when the notes do: a
        // note struck since the last look, a note held, silence.
        if (view.starts[i] !== undefined && view.starts[i] !== starts) view.bars[i] = 1;
        else view.bars[i] = on ? 0.7 : 0;
        view.starts[i] = starts;
        const h = Math.round(view.bars[i] * room);
        if (h === view.drawn[i]) continue;
        const x = i * w + 3;
        g.clearRect(x, top, w - 6, room);
        const rhythmVoice = !roland && i >= 9;
        g.fillStyle = rhythmVoice ? (st.rhythm ? '#e8a33d' : '#553') : (roland ? '#5b9bd5' : '#6cc06c');
        g.fillRect(x, top + room - h, w - 6, h);
        view.drawn[i] = h;
    }
    view.peak = Math.max(st.peak, (view.peak || 0) * 0.8);
    setLevel(view.peak);
}

function startPolling() {
    if (page.polling) return;
    page.polling = true;
    setTimeout(poll, 0);
}

// While a run plays: the status line and the picture every PICTURE_MS (the
// status line alone every STATUS_MS without the picture), a Web MIDI port's
// messages every POLL_MS. Stops once the run has ended or been stopped, after
// bringing the status line to the stop.
async function poll() {
    if (!page.node || (page.state !== 'playing')) {
        page.polling = false;
        const st = page.node ? await status() : null;
        if (st) showStatus(st);
        return;
    }
    const now = performance.now();
    const every = page.stillPicture ? STATUS_MS : PICTURE_MS;
    const due = !page.paused && !(now < (page.nextPicture || 0));
    if (page.midiPort && !due && !page.paused) await sendMidi();
    if (due) {
        page.nextPicture = now + every;
        ++page.polls;
        const st = await status();
        if (st && st.ready) {
            if (page.state === 'playing' && st.passesEnded) {
                page.state = 'ended';
                say('\n');
                updateButtons();
                showStatus(st);
                quiet('ended');
            } else {
                showStatus(st);
            }
            if (page.midiPort) await sendMidi();
        }
        if (!page.stillPicture) draw(st);
    }
    setTimeout(poll, page.midiPort ? POLL_MS : Math.min(every, PICTURE_MS));
}

// A seek to `seconds` of music: the worklet makes the run again from its
// start and runs it up to that point, as the program's --start does
// (the core's kvw_run_up_to), then plays on.
async function seek(seconds) {
    if (page.state !== 'playing' || !page.runCommands) return;
    const frames = Math.max(0, Math.round(seconds * RATE_HZ));
    await command({ cmd: 'seek', commands: page.runCommands, frames });
    if (page.midiPort) {
        page.midiWaiting = [];
        halt(page.midiPort);
    }
    showStatus(await status());
}

function progressSeconds(e) {
    const bar = $('progress');
    const span = Number(bar.dataset.span || 0);
    const r = bar.getBoundingClientRect();
    return span * Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
}

function updateButtons() {
    const asking = page.state === 'ask' || page.state === 'ended';
    $('key-a').disabled = $('key-r').disabled = !asking;
    $('key-1').disabled = $('key-2').disabled = page.state !== 'playing';
    const fx = page.state === 'playing' && page.board === 'r' && !!page.fx && !!page.runFx;
    $('fx-1').disabled = $('fx-2').disabled = !fx;
    updatePause();
}

// ---- songs -------------------------------------------------------------------------------

async function newSong(bytes, name) {
    page.song = new Uint8Array(bytes);
    page.songName = name;
    $('song-name').textContent = name;
    if (page.node) await command({ cmd: 'stop' });
    page.consoleText = '';
    page.marks = null;
    showSongFacts();
    await begin();
}

// The song's facts and warnings from the core (kvp_song_report: the
// program's --info --json), or null when they cannot be made.
function songReport() {
    const M = page.core;
    const song = M._malloc(Math.max(1, page.song.length));
    M.HEAPU8.set(page.song, song);
    const name = cString(M, page.songName);
    const size = 1 << 16;
    const out = M._malloc(size);
    const n = M._kvp_song_report(song, page.song.length, name, settings().songNumber, out, size);
    const text = n > 0 && n < size ? M.UTF8ToString(out) : '';
    M._free(song);
    M._free(name);
    M._free(out);
    try {
        return text ? JSON.parse(text) : null;
    } catch (e) {
        return null;
    }
}

// The song's name, size, the length of one pass on each board, which board
// sounds it with the song number chosen, and the program's warnings.
function showSongFacts() {
    const r = songReport();
    const size = page.song.length;
    const facts = [`${size} ${size === 1 ? 'byte' : 'bytes'}`];
    const list = $('song-warnings');
    list.textContent = '';
    if (r) {
        const pass = r.pass_seconds || {};
        if (pass.adlib !== null && pass.adlib !== undefined) facts.push(`plays through in ${clock(pass.adlib)} on the AdLib`);
        if (pass.roland !== null && pass.roland !== undefined && (pass.adlib === null || pass.adlib === undefined ||
            clock(pass.roland) !== clock(pass.adlib))) facts.push(`in ${clock(pass.roland)} on the Roland`);
        const sounds = [];
        if (r.adlib && r.adlib.sounds_channels.length) sounds.push(`the AdLib with song setting ${r.adlib.song_number}`);
        if (r.roland && r.roland.sounds_channels.length) sounds.push('the Roland');
        facts.push(sounds.length ? `sounds on ${sounds.join(' and ')}` : 'sounds on neither board');
        for (const w of r.warnings || []) {
            const li = document.createElement('li');
            li.textContent = w;
            list.appendChild(li);
        }
    }
    list.hidden = !list.childElementCount;
    setText('song-facts', `(${facts.join(', ')})`);
}

// The built-in effect file: two short patterns for the driver's effect
// channels, each a run of MIDI events with their delta times in the driver's
// ticks, ended by 0xFF.
const BUILT_IN_FX = new Uint8Array([
    // byte 0: drums on MIDI channel 10
    0x99, 0x24, 0x64, 0x06, 0x89, 0x24, 0x40, 0x00, // bass drum
    0x99, 0x26, 0x64, 0x06, 0x89, 0x26, 0x40, 0x00, // snare drum
    0x99, 0x2A, 0x50, 0x06, 0x89, 0x2A, 0x40, 0x00, // closed hi-hat
    0x99, 0x31, 0x64, 0x18, 0x89, 0x31, 0x40, 0x00, // crash cymbal
    0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // byte 40: a rising arpeggio on MIDI channel 2
    0x91, 0x3C, 0x60, 0x0C, 0x81, 0x3C, 0x40, 0x00, // C4
    0x91, 0x40, 0x60, 0x0C, 0x81, 0x40, 0x40, 0x00, // E4
    0x91, 0x43, 0x60, 0x0C, 0x81, 0x43, 0x40, 0x00, // G4
    0x91, 0x48, 0x60, 0x18, 0x81, 0x48, 0x40, 0x00, // C5
    0xFF,
]);

function useFx(bytes, name) {
    page.fx = bytes;
    setText('fx-name', `${name}, ${bytes.length} bytes: played from the next start of the Roland on.`);
    updateButtons();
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
    const refused = refusals();
    if (refused) {
        box.textContent = refused;
        return;
    }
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
    if (e.target instanceof HTMLElement && e.target.tagName === 'SUMMARY') return;
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    if (['a', 'r', '1', '2', ' '].includes(e.key)) {
        e.preventDefault();
        key(e.key);
    }
});
for (const k of ['a', 'r', '1', '2']) $(`key-${k}`).addEventListener('click', () => key(k));
$('pause').addEventListener('click', () => key(' '));
$('fx-builtin').addEventListener('click', () => useFx(BUILT_IN_FX, 'The built-in effects (drums from byte 0, a tune from byte 40)'));
// The progress bar: a click, a touch or a drag seeks where it is let go;
// the arrow keys seek SEEK_STEP_S seconds.
const bar = $('progress');
bar.tabIndex = 0;
bar.setAttribute('role', 'slider');
bar.addEventListener('pointerdown', (e) => {
    if (page.state !== 'playing') return;
    bar.setPointerCapture(e.pointerId);
    page.dragging = true;
});
bar.addEventListener('pointermove', (e) => {
    if (!page.dragging) return;
    const span = Number(bar.dataset.span || 0);
    if (span > 0) setScale('progress-bar', progressSeconds(e) / span);
});
bar.addEventListener('pointerup', (e) => {
    if (!page.dragging) return;
    page.dragging = false;
    seek(progressSeconds(e));
});
bar.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    if (!page.status) return;
    seek(Math.max(0, played(page.status) + (e.key === 'ArrowRight' ? SEEK_STEP_S : -SEEK_STEP_S)));
});
// The picture: on unless the listener hid it, which the page remembers.
function showPicture(on) {
    page.stillPicture = !on;
    $('picture').classList.toggle('hidden', !on);
    $('show-picture').checked = on;
    try { localStorage.setItem(PICTURE_KEY, on ? 'on' : 'off'); } catch (e) { /* not kept */ }
    if (on && page.state !== 'playing') drawIdle();
}
$('show-picture').addEventListener('change', (e) => showPicture(e.target.checked));
try { showPicture(localStorage.getItem(PICTURE_KEY) !== 'off'); } catch (e) { showPicture(true); }
$('song-file').addEventListener('change', async (e) => {
    const f = e.target.files[0];
    if (f) await newSong(await f.arrayBuffer(), f.name);
});
$('fx-file').addEventListener('change', async (e) => {
    const f = e.target.files[0];
    if (f) useFx(new Uint8Array(await f.arrayBuffer()), f.name);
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
    if (!f) return;
    // The file input shows the dropped file.
    try { $('song-file').files = e.dataTransfer.files; } catch (err) { /* a browser that does not let it */ }
    await newSong(await f.arrayBuffer(), f.name);
});
for (const [id] of CHECKED) $(id).addEventListener('change', () => notice(refusals()));
$('song-number').addEventListener('change', showSongFacts);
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
window.kestravon = { page, key, offline, pulled, status, ask, command, openNode, newSong, sendMidi, plan, startSynth, Origin, seek, pause };
window.kestravonReady = load();
// Offline: the service worker keeps the page, its core and, once used, the soundfont.
if ('serviceWorker' in navigator && location.protocol.startsWith('http')) {
    window.kestravonOffline = navigator.serviceWorker.register('sw.js').then(() => navigator.serviceWorker.ready);
}
