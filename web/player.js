// Playback of the full mix through an <audio> element, with an optional click on every fitted
// beat. Clicks are Web Audio buffers started at exact times on the audio clock; a short loop only
// looks ahead and schedules the next ones.

const LOOKAHEAD_S = 0.25;
const LOOP_MS = 40;

function clickBuffer(ctx, freq, gain) {
  const length = Math.round(ctx.sampleRate * 0.03);
  const buffer = ctx.createBuffer(1, length, ctx.sampleRate);
  const data = buffer.getChannelData(0);
  for (let i = 0; i < length; i += 1) {
    const t = i / ctx.sampleRate;
    data[i] = gain * Math.sin(2 * Math.PI * freq * t) * Math.exp(-t * 180);
  }
  return buffer;
}

export class Player {
  constructor(audio) {
    this.audio = audio;
    this.ctx = null;
    this.beats = [];        // [{t, down}] ascending
    this.clickOn = true;
    this.nextBeat = 0;      // index of the first beat not yet scheduled
    this.scheduled = [];
    this.loop = null;
    this.clicksScheduled = 0;
    audio.addEventListener('play', () => this.restart());
    audio.addEventListener('seeked', () => this.restart());
    audio.addEventListener('ratechange', () => this.restart());
    audio.addEventListener('pause', () => this.cancel());
  }

  setSource(url) {
    this.audio.pause();
    this.audio.src = url;
  }

  // Beats of every bar: numerator beats evenly spread between its start and the next bar's.
  setBars(barTimes, timeSig) {
    const beats = [];
    for (let b = 0; b + 1 < barTimes.length; b += 1) {
      const num = Math.max(1, (timeSig[b] || [4, 4])[0]);
      const span = barTimes[b + 1] - barTimes[b];
      for (let k = 0; k < num; k += 1) beats.push({ t: barTimes[b] + (k * span) / num, down: k === 0 });
    }
    this.beats = beats;
    if (!this.audio.paused) this.restart();
  }

  setClick(on) {
    this.clickOn = on;
    this.restart();
  }

  async toggle() {
    if (!this.ctx) {
      this.ctx = new AudioContext();
      this.down = clickBuffer(this.ctx, 1760, 0.9);
      this.up = clickBuffer(this.ctx, 1175, 0.6);
    }
    if (this.ctx.state === 'suspended') await this.ctx.resume();
    if (this.audio.paused) await this.audio.play(); else this.audio.pause();
  }

  seek(t) {
    this.audio.currentTime = Math.max(0, t);
  }

  get time() { return this.audio.currentTime; }

  cancel() {
    clearInterval(this.loop);
    this.loop = null;
    for (const source of this.scheduled) {
      try { source.stop(); } catch { /* already ended */ }
    }
    this.scheduled = [];
  }

  restart() {
    this.cancel();
    if (!this.ctx || this.audio.paused || !this.clickOn) return;
    const now = this.audio.currentTime;
    let lo = 0;
    let hi = this.beats.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.beats[mid].t < now) lo = mid + 1; else hi = mid;
    }
    this.nextBeat = lo;
    this.schedule();
    this.loop = setInterval(() => this.schedule(), LOOP_MS);
  }

  schedule() {
    const rate = this.audio.playbackRate || 1;
    const mediaNow = this.audio.currentTime;
    const ctxNow = this.ctx.currentTime;
    this.scheduled = this.scheduled.filter((s) => s.endsAt > ctxNow);
    while (this.nextBeat < this.beats.length) {
      const beat = this.beats[this.nextBeat];
      const inS = (beat.t - mediaNow) / rate;
      if (inS > LOOKAHEAD_S) break;
      this.nextBeat += 1;
      if (inS < -0.01) continue;
      const source = this.ctx.createBufferSource();
      source.buffer = beat.down ? this.down : this.up;
      source.connect(this.ctx.destination);
      const when = ctxNow + Math.max(0, inS);
      source.start(when);
      source.endsAt = when + source.buffer.duration;
      this.scheduled.push(source);
      this.clicksScheduled += 1;
    }
  }
}
