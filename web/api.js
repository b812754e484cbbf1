// Calls to the backend. Refusals become errors carrying the backend's own text.

function detailText(detail) {
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    return detail.map((d) => (d && d.msg ? `${(d.loc || []).join('.')}: ${d.msg}` : JSON.stringify(d)))
      .join('; ');
  }
  return JSON.stringify(detail);
}

async function answer(response) {
  const text = await response.text();
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch { body = null; }
  if (!response.ok) {
    const detail = body && 'detail' in body ? detailText(body.detail) : text || response.statusText;
    const error = new Error(detail);
    error.status = response.status;
    throw error;
  }
  return body;
}

export async function get(path, query = {}) {
  const url = `${path}?${new URLSearchParams(query)}`;
  return answer(await fetch(url));
}

export async function post(path, body) {
  return answer(await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  }));
}

// POST whose answer is timed: resolves to {body, answeredAt}, answeredAt being the moment the
// backend's answer arrived (before parsing).
export async function postTimed(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const answeredAt = performance.now();
  return { body: await answer(response), answeredAt };
}

export function audioUrl(songDir) {
  return `/file/audio?${new URLSearchParams({ song_dir: songDir })}`;
}
