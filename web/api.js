// @ts-check
// Calls to the local server's JSON API, and the "latest request wins" gate
// for answers that can arrive out of order.

/** @type {string|null} */
let sessionKey = null;

/**
 * The session key, sent with every call (also by calls made without fetch).
 * Read from the page on first use, not at import.
 */
export function token() {
  if (sessionKey === null) {
    const meta = /** @type {HTMLMetaElement|null} */ (document.querySelector('meta[name="qx-token"]'));
    sessionKey = meta ? meta.content : '';
  }
  return sessionKey;
}

/**
 * A failed call: `message` is the answer's `error` text (or the status
 * text), `status` the HTTP status and `code` the `error` field.
 */
export class ApiError extends Error {
  /** @param {string} message @param {number} status @param {string} code */
  constructor(message, status, code) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// The most a request may carry and still outlive the page (the browser's
// limit for all such requests under way together).
const kKeepaliveMaxBytes = 64 * 1024;

/**
 * One request to the server. Every call carries the session key; a body
 * other than form data goes as JSON. With `raw` the response comes back
 * untouched; otherwise its JSON body (null when it is not JSON). With
 * `keepalive` a JSON body under 64 KiB is still sent when the page closes;
 * `signal` aborts the request.
 * @param {string} path
 * @param {{method?: string, body?: any, headers?: Record<string,string>, raw?: boolean, keepalive?: boolean, signal?: AbortSignal}} [opts]
 * @returns {Promise<any>}
 */
export async function request(path, opts = {}) {
  /** @type {Record<string,string>} */
  const headers = Object.assign({}, opts.headers || {}, { 'X-Quirelle-Token': token() });
  let body = opts.body;
  if (body !== undefined && !(body instanceof FormData)) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(body);
  }
  const method = opts.method || (body !== undefined ? 'POST' : 'GET');
  const keepalive =
    !!opts.keepalive && (typeof body !== 'string' || new TextEncoder().encode(body).length < kKeepaliveMaxBytes);
  const res = await fetch(path, {
    method,
    headers,
    body,
    keepalive,
    signal: opts.signal,
    cache: 'no-store',
    credentials: 'same-origin',
  });
  if (opts.raw) return res;
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    const code = data && typeof data.error === 'string' ? data.error : '';
    throw new ApiError(code || res.statusText || 'HTTP ' + res.status, res.status, code);
  }
  return data;
}

/** What a superseded call resolves with. */
export const stale = Symbol('stale');

/**
 * A gate for one kind of request where only the newest answer counts: `run`
 * starts a call and resolves with its result, or with `stale` when another
 * `run` (or `cancel`) came after it. A superseded call's failure is dropped
 * too.
 */
export function latest() {
  let turn = 0;
  return {
    /**
     * @template T
     * @param {() => Promise<T>} start
     * @returns {Promise<T | typeof stale>}
     */
    async run(start) {
      const mine = ++turn;
      try {
        const value = await start();
        return mine === turn ? value : stale;
      } catch (err) {
        if (mine !== turn) return stale;
        throw err;
      }
    },
    /** Makes every call under way stale. */
    cancel() {
      turn++;
    },
  };
}
