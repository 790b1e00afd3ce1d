// The user's browser for the sign-in tests: follows the authorization URL, signs in as SUB and
// consents on the provider's pages (cookies kept), and opens the agent's loopback redirect.
//
//   node browser.mjs AUTHORIZE_URL [SUB] [--stop]
//
// Prints {"status": n, "body": "...", "callback_ms": t} of the page the agent's listener
// answered (t: how long that last request took), or with --stop {"callback": URL} without
// opening it.
const [authorizeUrl, sub = 'user-1', mode = ''] = process.argv.slice(2);
const jar = new Map();

async function go(url, init = {}) {
  const headers = { ...(init.headers || {}) };
  if (jar.size) headers.cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
  const res = await fetch(url, { ...init, headers, redirect: 'manual' });
  for (const c of res.headers.getSetCookie()) {
    const [pair] = c.split(';');
    const i = pair.indexOf('=');
    jar.set(pair.slice(0, i), pair.slice(i + 1));
  }
  return res;
}

let url = authorizeUrl;
for (let step = 0; step < 20; step += 1) {
  const target = new URL(url);
  if (target.pathname === '/callback') {
    if (mode === '--stop') {
      process.stdout.write(`${JSON.stringify({ callback: url })}\n`);
      process.exit(0);
    }
    const started = performance.now();
    const page = await go(url);
    const body = await page.text();
    const out = { status: page.status, body, callback_ms: performance.now() - started };
    process.stdout.write(`${JSON.stringify(out)}\n`);
    process.exit(0);
  }
  let res = await go(url);
  if (res.status === 200 && target.pathname.startsWith('/interaction/')) {
    const html = await res.text();
    const form = html.includes('name="login"')
      ? { prompt: 'login', login: sub, password: 'x' }
      : { prompt: 'consent' };
    res = await go(url, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(form).toString(),
    });
  }
  const next = res.headers.get('location');
  if (!next) {
    process.stderr.write(`stuck at ${url}: ${res.status} ${await res.text()}\n`);
    process.exit(1);
  }
  url = new URL(next, url).toString();
}
process.stderr.write('too many redirects\n');
process.exit(1);
