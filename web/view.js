// The waveform with the fitted bars: peaks, a confidence strip per bar, bar lines with their
// numbers, section names, anchors, and a cursor on a separate overlay canvas.

const GRAB_PX = 6;
export const BAR_LINE = [255, 214, 102];       // bar line colour (also read by the page test)
const ANCHOR = '#ff5fd2';

function confidenceColour(c, scale) {
  if (c === null || c === undefined || !Number.isFinite(c)) return 'rgba(120,120,120,0.35)';
  const v = Math.max(0, Math.min(1, scale > 0 ? c / scale : 0));
  return `hsla(${Math.round(v * 120)}, 70%, 45%, 0.55)`;
}

// The confidence that counts as fully sure: twice the median of the positive values.
function confidenceScale(confidence) {
  const positive = (confidence || []).filter((c) => Number.isFinite(c) && c > 0).sort((a, b) => a - b);
  if (positive.length === 0) return 1;
  return 2 * positive[Math.floor(positive.length / 2)];
}

export class WaveView {
  constructor(wave, overlay) {
    this.wave = wave;
    this.overlay = overlay;
    this.peaks = null;
    this.fit = null;        // alignment result
    this.info = null;       // {confidence, sections}
    this.anchors = [];
    this.drag = null;       // {bar, t} while a line is dragged
    this.t0 = 0;
    this.t1 = 1;
    this.cursor = 0;
    this.drawnBars = [];    // [{bar, t, x}] of the last draw, for tests
    this.resize();
  }

  get duration() {
    const peakEnd = this.peaks ? this.peaks.duration_s : 0;
    const barEnd = this.fit ? this.fit.bar_times[this.fit.bar_times.length - 1] : 0;
    return Math.max(peakEnd, barEnd, 1);
  }

  resize() {
    const ratio = window.devicePixelRatio || 1;
    for (const canvas of [this.wave, this.overlay]) {
      canvas.width = Math.round(canvas.clientWidth * ratio);
      canvas.height = Math.round(canvas.clientHeight * ratio);
    }
    this.ratio = ratio;
  }

  showAll() {
    this.t0 = 0;
    this.t1 = this.duration;
  }

  // CSS pixels <-> seconds.
  x(t) { return ((t - this.t0) / (this.t1 - this.t0)) * this.wave.clientWidth; }
  t(x) { return this.t0 + (x / this.wave.clientWidth) * (this.t1 - this.t0); }

  zoom(factor, atX) {
    const at = this.t(atX);
    const span = Math.min(this.duration, Math.max(0.5, (this.t1 - this.t0) * factor));
    this.t0 = Math.max(0, at - ((atX / this.wave.clientWidth) * span));
    this.t1 = this.t0 + span;
  }

  pan(seconds) {
    const span = this.t1 - this.t0;
    this.t0 = Math.max(0, Math.min(this.duration - span, this.t0 + seconds));
    this.t1 = this.t0 + span;
  }

  // The bar whose line is within reach of x (CSS pixels), or null.
  barAt(x) {
    if (!this.fit) return null;
    let best = null;
    let bestDist = GRAB_PX;
    this.fit.bar_times.forEach((t, bar) => {
      if (bar >= this.fit.n_bars) return;
      const d = Math.abs(this.x(t) - x);
      if (d <= bestDist) { best = bar; bestDist = d; }
    });
    return best;
  }

  barTimes() {
    if (!this.fit) return [];
    const times = this.fit.bar_times.slice();
    if (this.drag) times[this.drag.bar] = this.drag.t;
    return times;
  }

  draw() {
    const g = this.wave.getContext('2d');
    const w = this.wave.clientWidth;
    const h = this.wave.clientHeight;
    g.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    const top = 18;
    const strip = 10;
    const mid = top + (h - top - strip) / 2;
    const amp = (h - top - strip) / 2 - 2;
    const times = this.barTimes();

    // Confidence: a faint band over each bar and a strip below.
    if (this.fit && this.info) {
      const scale = confidenceScale(this.info.confidence);
      for (let b = 0; b < this.fit.n_bars; b += 1) {
        const xa = this.x(times[b]);
        const xb = this.x(times[b + 1]);
        if (xb < 0 || xa > w) continue;
        const colour = confidenceColour(this.info.confidence[b], scale);
        g.fillStyle = colour;
        g.fillRect(xa, h - strip, xb - xa, strip);
        g.globalAlpha = 0.18;
        g.fillRect(xa, top, xb - xa, h - top - strip);
        g.globalAlpha = 1;
      }
    }

    // Waveform: min and max of the peaks under each pixel column.
    if (this.peaks && this.peaks.points > 0) {
      const { min, max, points, duration_s: dur } = this.peaks;
      g.fillStyle = '#7fa7d9';
      for (let px = 0; px < w; px += 1) {
        const ta = this.t(px);
        const tb = this.t(px + 1);
        let i = Math.floor((ta / dur) * points);
        const j = Math.max(i + 1, Math.ceil((tb / dur) * points));
        if (i >= points || j <= 0) continue;
        i = Math.max(0, i);
        let lo = 0;
        let hi = 0;
        for (let k = i; k < Math.min(j, points); k += 1) {
          if (min[k] < lo) lo = min[k];
          if (max[k] > hi) hi = max[k];
        }
        g.fillRect(px, mid - hi * amp, 1, Math.max(1, (hi - lo) * amp));
      }
    }

    // Bar lines, numbers, sections, anchors.
    this.drawnBars = [];
    if (this.fit) {
      const spacing = w / Math.max(1, (this.t1 - this.t0)) * (this.fit.bar_times[this.fit.n_bars] - this.fit.bar_times[0]) / this.fit.n_bars;
      const labelEvery = Math.max(1, Math.ceil(28 / Math.max(1, spacing)));
      const sectionAt = new Map((this.info ? this.info.sections : []).map((s) => [s.bar, s.name]));
      const anchored = new Set(this.anchors.map(([bar]) => bar));
      g.font = '11px system-ui, sans-serif';
      g.textBaseline = 'top';
      for (let b = 0; b <= this.fit.n_bars; b += 1) {
        const x = Math.round(this.x(times[b])) + 0.5;
        if (x < -1 || x > w + 1) continue;
        this.drawnBars.push({ bar: b, t: times[b], x });
        const isAnchor = anchored.has(b) || (this.drag && this.drag.bar === b);
        g.strokeStyle = isAnchor ? ANCHOR : `rgb(${BAR_LINE.join(',')})`;
        g.lineWidth = 1;
        g.beginPath();
        g.moveTo(x, top);
        g.lineTo(x, h - strip);
        g.stroke();
        if (isAnchor) {
          g.fillStyle = ANCHOR;
          g.beginPath();
          g.moveTo(x - 5, top);
          g.lineTo(x + 5, top);
          g.lineTo(x, top + 7);
          g.fill();
        }
        if (b < this.fit.n_bars && (b % labelEvery === 0 || sectionAt.has(b))) {
          g.fillStyle = '#c9ccd1';
          g.fillText(String(b + 1), x + 3, 3);
        }
        if (sectionAt.has(b) && sectionAt.get(b)) {
          g.fillStyle = '#9ee6ff';
          g.fillText(sectionAt.get(b), x + 3, top + 4);
        }
      }
    }
    this.drawCursor();
  }

  drawCursor(hoverX = null) {
    const g = this.overlay.getContext('2d');
    const w = this.overlay.clientWidth;
    const h = this.overlay.clientHeight;
    g.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    const x = this.x(this.cursor);
    if (x >= 0 && x <= w) {
      g.fillStyle = '#ffffff';
      g.fillRect(Math.round(x) - 1, 0, 2, h);
    }
    if (hoverX !== null) {
      g.fillStyle = 'rgba(255,95,210,0.25)';
      g.fillRect(hoverX - GRAB_PX, 0, 2 * GRAB_PX, h);
    }
  }
}
