// The page: pick a song, see its fitted bars on the waveform, listen with a click, drag bar lines
// to pin them and refit, save the anchors, export a track.
import { get, post, postTimed, audioUrl } from './api.js';
import { RefitQueue } from './refit.js';
import { Player } from './player.js';
import { WaveView } from './view.js';

const $ = (id) => document.getElementById(id);
const state = { songDir: null, mode: 'hybrid', offset: 0, anchors: [], tracks: [], loading: 0 };
const view = new WaveView($('wave'), $('overlay'));
const player = new Player($('audio'));
const timings = { alignToDraw: [], refitToDraw: [] };
// For the browser test and for anyone curious in the console.
window.qf = { state, view, player, timings, ready: false, refitsAnswered: 0 };

function status(text) { $('status').textContent = text; }

function showError(error) {
  const box = $('error');
  box.textContent = error ? String(error.message || error) : '';
  box.hidden = !error;
  if (error) status('');
}

// Draws on the next frame and reports how long after `since` the drawing was done.
function redraw(since = null, into = null) {
  requestAnimationFrame(() => {
    view.draw();
    if (since !== null && into) into.push(performance.now() - since);
  });
}

function refitBody() {
  return { song_dir: state.songDir, mode: state.mode, anchors: state.anchors, offset_s: state.offset };
}

function setFit(fit) {
  view.fit = fit;
  player.setBars(fit.bar_times, fit.time_sig);
}

const refits = new RefitQueue(
  (body) => postTimed('/refit', body),
  ({ body: fit, answeredAt }, request) => {
    if (request.song_dir !== state.songDir) return;
    showError(null);
    setFit(fit);
    window.qf.refitsAnswered += 1;
    status(`refit: ${fit.mode}, ${state.anchors.length} anchor(s)`);
    redraw(answeredAt, timings.refitToDraw);
  },
  (error) => showError(error),
);
window.qf.refits = refits;

function renderAnchors() {
  const list = $('anchors');
  list.replaceChildren();
  for (const [bar, t] of [...state.anchors].sort((a, b) => a[0] - b[0])) {
    const item = document.createElement('li');
    item.textContent = `bar ${bar + 1} at ${t.toFixed(3)} s `;
    const remove = document.createElement('button');
    remove.textContent = '×';
    remove.title = 'Remove this anchor';
    remove.addEventListener('click', () => {
      state.anchors = state.anchors.filter(([b]) => b !== bar);
      renderAnchors();
      view.anchors = state.anchors;
      refits.now(refitBody());
    });
    item.append(remove);
    list.append(item);
  }
  $('save').disabled = !state.songDir;
}

function setAnchor(bar, t) {
  state.anchors = state.anchors.filter(([b]) => b !== bar).concat([[bar, t]]);
  view.anchors = state.anchors;
  renderAnchors();
}

async function loadInfo(songDir) {
  try {
    const info = await get('/bar-info', { song_dir: songDir, offset_s: state.offset });
    if (songDir === state.songDir) { view.info = info; redraw(); }
  } catch (error) { showError(error); }
}

async function selectSong(song) {
  state.songDir = song.path;
  state.anchors = [];
  state.loading += 1;
  const ticket = state.loading;
  for (const li of $('songs').children) li.classList.toggle('current', li.dataset.path === song.path);
  $('title').textContent = song.name;
  Object.assign(view, { fit: null, info: null, peaks: null, anchors: [], drag: null, cursor: 0 });
  view.draw();
  showError(null);
  status('aligning…');
  player.setSource(audioUrl(song.path));
  $('play').disabled = false;
  const width = Math.max(1000, Math.round(view.wave.width * 4));
  const peaks = get('/peaks', { song_dir: song.path, points: Math.min(width, 100000) })
    .catch((error) => { showError(error); return null; });
  try {
    const { body: fit, answeredAt } = await postTimed('/align', {
      song_dir: song.path, mode: state.mode, offset_s: Number($('offset').value) || 0,
    });
    if (ticket !== state.loading) return;
    state.offset = fit.offset_s;
    $('offset').value = String(fit.offset_s);
    state.anchors = fit.anchors;
    view.anchors = state.anchors;
    renderAnchors();
    setFit(fit);
    view.peaks = await peaks;
    if (ticket !== state.loading) return;
    view.showAll();
    redraw(answeredAt, timings.alignToDraw);
    status(`${fit.n_bars} bars, ${fit.mode}`);
    $('export').disabled = false;
    requestAnimationFrame(() => { window.qf.ready = true; });
    loadInfo(song.path);
    loadTracks(song.path);
  } catch (error) {
    if (ticket === state.loading) showError(error);
  }
}

async function loadTracks(songDir) {
  try {
    state.tracks = await get('/tracks', { song_dir: songDir });
    const select = $('track');
    select.replaceChildren();
    for (const track of state.tracks) {
      const option = new Option(`${track.name}${track.is_drums ? ' (drums)' : ''}`, String(track.index));
      select.append(option);
    }
    const drums = state.tracks.find((t) => t.is_drums);
    if (drums) select.value = String(drums.index);
  } catch (error) { showError(error); }
}

async function loadModes() {
  const modes = await get('/modes');
  const select = $('mode');
  for (const m of modes) {
    const option = new Option(`${m.mode} (${m.family})`, m.mode);
    option.title = m.summary || '';
    select.append(option);
  }
  select.value = modes.some((m) => m.mode === 'hybrid') ? 'hybrid' : modes[0].mode;
  state.mode = select.value;
}

async function loadSongs() {
  const songs = await get('/songs');
  const list = $('songs');
  list.replaceChildren();
  for (const song of songs) {
    const item = document.createElement('li');
    item.textContent = song.name;
    item.dataset.path = song.path;
    item.addEventListener('click', () => selectSong(song));
    list.append(item);
  }
  if (songs.length === 0) status('no songs in the library');
  return songs;
}

// ---- Pointer: drag a bar line to pin it, click elsewhere to seek, wheel to zoom ----------------

function localX(event) { return event.clientX - $('overlay').getBoundingClientRect().left; }

let press = null;
$('overlay').addEventListener('pointerdown', (event) => {
  const x = localX(event);
  const bar = view.barAt(x);
  press = { x, moved: false };
  if (bar !== null && view.fit) {
    view.drag = { bar, t: view.fit.bar_times[bar] };
    $('overlay').setPointerCapture(event.pointerId);
  }
});

$('overlay').addEventListener('pointermove', (event) => {
  const x = localX(event);
  if (press && Math.abs(x - press.x) > 2) press.moved = true;
  if (view.drag) {
    if (!press.moved) return;
    view.drag.t = Math.max(0, view.t(x));
    view.draw();
    const anchors = state.anchors.filter(([b]) => b !== view.drag.bar).concat([[view.drag.bar, view.drag.t]]);
    refits.request({ ...refitBody(), anchors });
    return;
  }
  view.drawCursor(view.barAt(x) !== null ? view.x(view.fit.bar_times[view.barAt(x)]) : null);
});

$('overlay').addEventListener('pointerup', (event) => {
  const x = localX(event);
  const moved = press && press.moved;
  if (view.drag && moved) {
    const { bar, t } = view.drag;
    view.drag = null;
    setAnchor(bar, t);
    view.fit.bar_times[bar] = t;  // held there until the refit answers
    view.draw();
    refits.now(refitBody());
  } else if (press) {
    view.drag = null;
    view.cursor = Math.max(0, view.t(x));
    player.seek(view.cursor);
    view.drawCursor();
  }
  press = null;
});

$('overlay').addEventListener('wheel', (event) => {
  event.preventDefault();
  if (Math.abs(event.deltaX) > Math.abs(event.deltaY) || event.shiftKey) {
    view.pan(((event.deltaX || event.deltaY) / view.wave.clientWidth) * (view.t1 - view.t0));
  } else {
    view.zoom(Math.exp(event.deltaY * 0.002), localX(event));
  }
  view.draw();
}, { passive: false });

// ---- Controls ------------------------------------------------------------------------------------

$('mode').addEventListener('change', () => {
  state.mode = $('mode').value;
  if (state.songDir) refits.now(refitBody());
});
$('offset').addEventListener('change', () => {
  state.offset = Number($('offset').value) || 0;
  if (state.songDir) { refits.now(refitBody()); loadInfo(state.songDir); }
});
$('play').addEventListener('click', () => player.toggle().catch(showError));
$('click').addEventListener('change', () => player.setClick($('click').checked));
$('audio').addEventListener('play', () => { $('play').textContent = 'Pause'; followCursor(); });
$('audio').addEventListener('pause', () => { $('play').textContent = 'Play'; });
$('audio').addEventListener('error', () => showError(new Error('the recording could not be played')));
$('save').addEventListener('click', async () => {
  try {
    await post('/save-anchors', { song_dir: state.songDir, mode: state.mode, anchors: state.anchors, offset_s: state.offset });
    showError(null);
    status(`saved ${state.anchors.length} anchor(s)`);
  } catch (error) { showError(error); }
});
$('export').addEventListener('click', async () => {
  const value = $('track').value;
  try {
    const answer = await post('/export', { ...refitBody(), track_index: value === '' ? null : Number(value) });
    showError(null);
    status(`exported ${answer.path}`);
  } catch (error) { showError(error); }
});
document.addEventListener('keydown', (event) => {
  if (event.code === 'Space' && event.target === document.body) {
    event.preventDefault();
    if (!$('play').disabled) player.toggle().catch(showError);
  }
});
window.addEventListener('resize', () => { view.resize(); view.draw(); });

function followCursor() {
  if ($('audio').paused) return;
  view.cursor = player.time;
  if (view.cursor > view.t1 || view.cursor < view.t0) {
    view.pan(view.cursor - view.t0 - 0.05 * (view.t1 - view.t0));
    view.draw();
  } else {
    view.drawCursor();
  }
  requestAnimationFrame(followCursor);
}

async function start() {
  try {
    await loadModes();
    const songs = await loadSongs();
    if (songs.length > 0) await selectSong(songs[0]);
  } catch (error) { showError(error); }
}
start();
