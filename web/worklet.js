// The AudioWorklet: the live player at the chip's own rate (49716 Hz),
// pulled 128 frames at a time as the library's host pulls kv_render, and,
// once the Roland is chosen, the synthesiser (js-synthesizer's FluidSynth)
// playing the Roland's stream through the MT-32 map, each message at its
// own frame. scripts/web puts the core's kestravon.js in front of this file,
// so createKestravon is in scope.
//
// Allocation: process() allocates nothing. Every view and buffer it uses is
// made when the player opens or the synthesiser starts; what the page asks
// for (status, MIDI for a port, the recording) is answered in the port's
// message handler, outside the audio callback.

const QUANTUM = 128;
const RECORD_HEADER = 20;
// The ring record kind the synthesiser takes apart (web/core/kv_web.cpp).
const BEND_RANGE = 3;
const OPL_VOICES = 14;
// The longest system-exclusive message the synthesiser is given.
const SYSEX_BYTES = 4096;
// A seek's run-up: at most this many quanta's worth of the run per
// process() (a quantum of silence goes out meanwhile).
const SEEK_QUANTA = 256;
// kvw_render's largest call (web/core/kv_web.cpp).
const MAX_RENDER_FRAMES = 4096;

class KestravonProcessor extends AudioWorkletProcessor {
    constructor(options) {
        super();
        const o = options.processorOptions;
        this.ready = false;
        this.failed = null;
        this.pending = []; // commands that came before the core was ready
        this.passesStop = o.passes || 0;
        // Settled once the core has opened the player, or failed to.
        this.opened = new Promise((resolve) => { this.settle = resolve; });
        // Virtual time stands still until the synthesiser is up (a run whose
        // Roland starts at clock 0, as the program's offline one).
        this.holdUntilSynth = !!o.holdUntilSynth;
        this.usePort = false; // the Roland's stream goes to a Web MIDI port
        this.synth = null;
        this.peak = 0;
        this.firstFrame = -1;
        this.recordLength = o.recordFrames || 0;
        this.recorded = 0;
        this.record = this.recordLength ? [new Float32Array(this.recordLength), new Float32Array(this.recordLength)] : null;
        this.options = o;
        // A seek: the run made again from its start, and the core's run-up
        // (the program's --start: kvw_run_up_to) to frame seekTo of the run,
        // at most SEEK_QUANTA quanta of it per process(); then it plays on
        // from there. seekAt: the frame of the run the run-up has reached.
        // Frames here are the run's (virtual time times 49716), as the core's
        // kvw_pulled_frames, its rings and its fade count them; the frames
        // heard leave out those run up.
        this.seekTo = -1;
        this.seekAt = 0;
        this.port.onmessage = (e) => this.onMessage(e.data);
        for (const c of o.commands || []) this.pending.push(c);
        createKestravon({
            instantiateWasm: (imports, receive) => {
                WebAssembly.instantiate(o.wasmModule, imports).then((instance) => receive(instance));
                return {};
            },
        }).then((M) => this.open(M, o), (e) => { this.failed = String(e); })
            .finally(() => this.settle());
    }

    open(M, o) {
        this.M = M;
        if (!this.openPlayer(o)) return;
        this.voices = M._kvw_voices(this.p);
        this.ready = true;
        for (const c of this.pending) this.command(c);
        this.pending = [];
    }

    // Opens the core's player on the song of the options; false on failure.
    openPlayer(o) {
        const M = this.M;
        const song = new Uint8Array(o.song);
        const songPtr = M._malloc(song.length);
        M.HEAPU8.set(song, songPtr);
        let fxPtr = 0;
        let fxSize = 0;
        if (o.fx) {
            const fx = new Uint8Array(o.fx);
            fxPtr = M._malloc(fx.length);
            M.HEAPU8.set(fx, fxPtr);
            fxSize = fx.length;
        }
        const err = M._malloc(256);
        const emu = M._malloc(16);
        M.stringToUTF8(o.emulator || 'kestravon', emu, 16);
        this.p = M._kvw_open(songPtr, song.length, fxPtr, fxSize, emu, o.oplRaw ? 1 : 0, o.gainDb || 0, err, 256);
        M._free(songPtr);
        if (fxPtr) M._free(fxPtr);
        M._free(emu);
        if (!this.p) {
            this.failed = M.UTF8ToString(err);
            M._free(err);
            return false;
        }
        M._free(err);
        this.makeViews();
        return true;
    }

    // The seek: a new player, the commands given at its frame 0, then the
    // run-up to `frames` in process(). The synthesiser gets every message of
    // the run-up but its notes (set-up, programs, controllers, bends, system
    // exclusive), so it stands at the point as the run's set-up left it; a
    // note struck before the point is not heard.
    seek(commands, frames) {
        const M = this.M;
        M._kvw_close(this.p);
        this.p = 0;
        if (!this.openPlayer(this.options)) { this.ready = false; return -1; }
        this.voices = M._kvw_voices(this.p);
        this.passesEnded = false;
        this.stopSeconds = undefined;
        this.musicFrame = 0;
        if (this.synth) this.synth.midiSystemReset();
        for (const c of commands) this.command(c);
        this.seekTo = Math.max(0, Math.floor(frames / QUANTUM) * QUANTUM);
        this.seekAt = 0;
        this.recorded = 0;
        return 0;
    }

    // One process()'s share of the run-up. At its end the frames the machine
    // had run before it (the commands' time) are pulled and dropped, so that
    // the next quantum heard starts at the point.
    runUp() {
        const M = this.M;
        this.seekAt = Math.min(this.seekTo, this.seekAt + SEEK_QUANTA * QUANTUM);
        let before = M._kvw_run_up_to(this.p, this.seekAt);
        if (this.seekAt >= this.seekTo) {
            while (before > 0) {
                const n = Math.min(before, MAX_RENDER_FRAMES);
                M._kvw_render(this.p, n);
                before -= n;
            }
        }
        if (M.HEAPU8.buffer !== this.heap) this.makeViews();
        // The messages before the point go; those at or after it (the run-up
        // ends on the point's clock, the core renders ahead of the pull) stay
        // for the play from there.
        const early = (r) => r && this.view.getFloat64(r + 8, true) < this.seekTo;
        for (let r = M._kvw_ring_front(this.p, 0); early(r); r = M._kvw_ring_front(this.p, 0)) M._kvw_ring_pop(this.p, 0);
        for (let r = M._kvw_ring_front(this.p, 1); early(r); r = M._kvw_ring_front(this.p, 1)) {
            const kind = M.HEAPU8[r + 18];
            const b0 = M.HEAPU8[r + RECORD_HEADER] & 0xF0;
            if (this.synth && b0 !== 0x90 && b0 !== 0x80) this.applySynth(kind, r, this.view.getUint16(r + 16, true));
            M._kvw_ring_pop(this.p, 1);
        }
        if (this.seekAt >= this.seekTo || before < 0) this.seekTo = -1;
    }

    // Views of the core's heap; made again when it has grown.
    makeViews() {
        const M = this.M;
        this.heap = M.HEAPU8.buffer;
        this.left = M.HEAPF32.subarray(M._kvw_left(this.p) >> 2, (M._kvw_left(this.p) >> 2) + QUANTUM);
        this.right = M.HEAPF32.subarray(M._kvw_right(this.p) >> 2, (M._kvw_right(this.p) >> 2) + QUANTUM);
        this.fade = M.HEAPF32.subarray(M._kvw_fade(this.p) >> 2, (M._kvw_fade(this.p) >> 2) + QUANTUM);
        this.view = new DataView(this.heap);
    }

    command(c) {
        const M = this.M;
        let result = 0;
        switch (c.cmd) {
        case 'load': result = M._kvw_load_files(this.p, c.board); break;
        case 'music':
            result = M._kvw_do_music(this.p, c.song);
            if (result === 0) {
                this.musicFrame = M._kvw_pulled_frames(this.p);
                this.musicSeconds = M._kvw_seconds(this.p);
                // c.fade: { stop, length } in seconds after the music's start
                // (kvw_plan_passes): the fade set now, at the start, over
                // `length` (at most `stop`) ending on the stop, as the
                // program's run sets it at its first key test.
                if (c.fade) M._kvw_fade_before_stop(this.p, c.fade.stop, c.fade.length);
            }
            break;
        case 'stop': result = M._kvw_terminate(this.p); break;
        case 'fx': result = M._kvw_fx_start(this.p, c.channel, c.offset, c.delay || 0); break;
        case 'port': this.usePort = c.on; break;
        case 'seek': result = this.seek(c.commands, c.frames); break;
        case 'keep-port': this.keepPort = true; break;
        }
        return result;
    }

    onMessage(m) {
        switch (m.type) {
        case 'command': {
            if (!this.ready) { this.pending.push(m.command); return; }
            const result = this.command(m.command);
            if (m.id !== undefined) this.port.postMessage({ type: 'result', id: m.id, result });
            return;
        }
        case 'status': this.port.postMessage(this.status()); return;
        case 'drain': this.port.postMessage({ type: 'midi', messages: this.drain(0) }); return;
        case 'synth': this.startSynth(m.soundfont).then(
            () => this.port.postMessage({ type: 'synth', ok: true }),
            (e) => this.port.postMessage({ type: 'synth', ok: false, error: String(e) }));
            return;
        case 'recorded':
            this.port.postMessage({ type: 'recorded', frames: this.recorded, left: this.record[0].slice(0, this.recorded), right: this.record[1].slice(0, this.recorded) });
            return;
        }
    }

    status() {
        if (!this.ready) return { type: 'status', ready: false, failed: this.failed };
        const M = this.M;
        const v = this.voices;
        const u8 = M.HEAPU8;
        const opl = Array.from(u8.subarray(v, v + OPL_VOICES));
        const rhythm = u8[v + OPL_VOICES];
        const midi = Array.from(u8.subarray(v + 15, v + 31));
        const starts = new Uint32Array(u8.buffer, v + 32, OPL_VOICES + 16);
        const s = {
            type: 'status', ready: true, board: M._kvw_board(this.p), passes: M._kvw_passes(this.p),
            notes: M._kvw_notes(this.p), seconds: M._kvw_seconds(this.p), frames: M._kvw_pulled_frames(this.p),
            firstFrame: this.firstFrame, musicFrame: this.musicFrame || 0, playing: !!M._kvw_playing(this.p), opl, rhythm, midi,
            oplStarts: Array.from(starts.subarray(0, OPL_VOICES)), midiStarts: Array.from(starts.subarray(OPL_VOICES)),
            seeking: this.seekTo >= 0, seekTo: this.seekTo, seekAt: this.seekAt,
            passesEnded: !!this.passesEnded, musicSeconds: this.musicSeconds, stopSeconds: this.stopSeconds, peak: this.peak, dropped: M._kvw_ring_dropped(this.p, 0) + M._kvw_ring_dropped(this.p, 1),
        };
        this.peak = 0;
        return s;
    }

    // The records of ring `which`, oldest first, as plain objects (outside the audio callback).
    drain(which) {
        const M = this.M;
        if (M.HEAPU8.buffer !== this.heap) this.makeViews();
        const out = [];
        for (let r = M._kvw_ring_front(this.p, which); r; r = M._kvw_ring_front(this.p, which)) {
            const length = this.view.getUint16(r + 16, true);
            out.push({
                seconds: this.view.getFloat64(r, true), kind: M.HEAPU8[r + 18], bytes: Array.from(M.HEAPU8.subarray(r + RECORD_HEADER, r + RECORD_HEADER + length)),
            });
            M._kvw_ring_pop(this.p, which);
        }
        return out;
    }

    async startSynth(soundfont) {
        if (this.synth) return;
        // js-synthesizer's worklet scripts leave their objects on the scope's class.
        const scope = globalThis.AudioWorkletGlobalScope;
        const JSSynth = scope.JSSynth;
        await JSSynth.Synthesizer.waitForWasmInitialized();
        const synth = new JSSynth.Synthesizer();
        // Choice: the program's settings for its synthesiser: the boards'
        // matched level times the master gain (the core's kvw_synth_gain:
        // the synthesiser is mixed in after the core's master stage), 256
        // voices, reverb and chorus on.
        await this.opened;
        if (!this.ready) throw new Error(this.failed || 'the player did not open');
        const gain = this.M._kvw_synth_gain(this.p);
        synth.init(sampleRate, { initialGain: gain, midiChannelCount: 16, reverbActive: true, chorusActive: true });
        await synth.loadSFont(soundfont);
        const fm = scope.wasmModule;
        this.fm = fm;
        this.synthBuffer = fm._malloc(QUANTUM * 8);
        this.sysexBuffer = fm._malloc(SYSEX_BYTES);
        this.makeSynthViews();
        this.synth = synth;
    }

    makeSynthViews() {
        const fm = this.fm;
        this.synthHeap = fm.HEAPU8.buffer;
        this.synthLeft = new Float32Array(this.synthHeap, this.synthBuffer, QUANTUM);
        this.synthRight = new Float32Array(this.synthHeap, this.synthBuffer + QUANTUM * 4, QUANTUM);
    }

    // Renders the synthesiser over [from, to) of this quantum, into its buffers.
    synthRender(from, to) {
        if (to <= from) return;
        this.fm._fluid_synth_write_float(this.synth._synth, to - from, this.synthBuffer, from, 1, this.synthBuffer + QUANTUM * 4, from, 1);
    }

    applySynth(kind, r, length) {
        const s = this.synth;
        const u8 = this.M.HEAPU8;
        const b0 = u8[r + RECORD_HEADER];
        if (kind === BEND_RANGE) { s.midiPitchWheelSensitivity(b0, u8[r + RECORD_HEADER + 1]); return; }
        const b1 = length > 1 ? u8[r + RECORD_HEADER + 1] : 0;
        const b2 = length > 2 ? u8[r + RECORD_HEADER + 2] : 0;
        if (b0 === 0xFF) { s.midiSystemReset(); return; }
        if (b0 === 0xF0) {
            // The bytes between F0 and F7, through a buffer of the synthesiser's
            // own made once (js-synthesizer's midiSysEx allocates each time).
            const n = length - 2;
            if (n <= 0 || n > SYSEX_BYTES) return;
            const fu8 = this.fm.HEAPU8;
            for (let i = 0; i < n; ++i) fu8[this.sysexBuffer + i] = u8[r + RECORD_HEADER + 1 + i];
            this.fm._fluid_synth_sysex(s._synth, this.sysexBuffer, n, 0, 0, 0, 0);
            return;
        }
        const ch = b0 & 0x0F;
        switch (b0 & 0xF0) {
        case 0x80: s.midiNoteOff(ch, b1); break;
        case 0x90: s.midiNoteOn(ch, b1, b2); break;
        case 0xA0: s.midiKeyPressure(ch, b1, b2); break;
        case 0xB0: s.midiControl(ch, b1, b2); break;
        case 0xC0: s.midiProgramChange(ch, b1); break;
        case 0xD0: s.midiChannelPressure(ch, b1); break;
        case 0xE0: s.midiPitchBend(ch, b1 | (b2 << 7)); break;
        }
    }

    // The synthesiser's share of the quantum that ends at frame `end`: every
    // record of the synthesiser's ring due before it, each at its own frame,
    // then the core's fade (kvw_fade) on the synthesiser's sound, as the
    // program's master stage fades both boards.
    playSynth(start, end, left, right) {
        const M = this.M;
        if (this.fm.HEAPU8.buffer !== this.synthHeap) this.makeSynthViews();
        let at = 0;
        for (let r = M._kvw_ring_front(this.p, 1); r; r = M._kvw_ring_front(this.p, 1)) {
            const frame = this.view.getFloat64(r + 8, true);
            if (frame >= end) break;
            const offset = Math.max(0, Math.min(QUANTUM, frame - start));
            this.synthRender(at, offset);
            at = Math.max(at, offset);
            const kind = M.HEAPU8[r + 18];
            if (!this.usePort) this.applySynth(kind, r, this.view.getUint16(r + 16, true));
            M._kvw_ring_pop(this.p, 1);
        }
        this.synthRender(at, QUANTUM);
        const fade = this.fade;
        for (let i = 0; i < QUANTUM; ++i) {
            left[i] += this.synthLeft[i] * fade[i];
            right[i] += this.synthRight[i] * fade[i];
        }
    }

    process(inputs, outputs) {
        const out = outputs[0];
        const left = out[0];
        const right = out.length > 1 ? out[1] : out[0];
        if (!this.ready || (this.holdUntilSynth && !this.synth)) return true;
        const M = this.M;
        if (this.firstFrame < 0) this.firstFrame = currentFrame;
        if (this.seekTo >= 0) {
            this.runUp();
            return true;
        }
        const start = M._kvw_pulled_frames(this.p);
        M._kvw_render(this.p, QUANTUM);
        if (M.HEAPU8.buffer !== this.heap) this.makeViews();
        left.set(this.left);
        if (right !== left) right.set(this.right);
        if (this.synth) this.playSynth(start, start + QUANTUM, left, right);
        else if (!this.usePort) {
            // No synthesiser yet: its records wait for nothing.
            for (let r = M._kvw_ring_front(this.p, 1); r; r = M._kvw_ring_front(this.p, 1)) M._kvw_ring_pop(this.p, 1);
        }
        if (!this.usePort && !this.keepPort) {
            // No port takes the driver's messages: they are not kept.
            for (let r = M._kvw_ring_front(this.p, 0); r; r = M._kvw_ring_front(this.p, 0)) M._kvw_ring_pop(this.p, 0);
        }
        let peak = this.peak;
        for (let i = 0; i < QUANTUM; ++i) {
            const a = Math.abs(left[i]);
            if (a > peak) peak = a;
        }
        this.peak = peak;
        if (this.record && this.recorded < this.recordLength) {
            const n = Math.min(QUANTUM, this.recordLength - this.recorded);
            const l = this.record[0];
            const rr = this.record[1];
            for (let i = 0; i < n; ++i) {
                l[this.recorded + i] = left[i];
                rr[this.recorded + i] = right[i];
            }
            this.recorded += n;
        }
        if (this.passesStop > 0 && M._kvw_playing(this.p) && M._kvw_passes(this.p) >= this.passesStop) {
            // The end of the passes: key "1", as the program's --passes.
            M._kvw_terminate(this.p);
            this.passesEnded = true;
            this.stopSeconds = M._kvw_seconds(this.p);
        }
        return true;
    }
}

registerProcessor('kestravon', KestravonProcessor);
