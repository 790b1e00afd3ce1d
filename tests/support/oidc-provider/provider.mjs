// An OpenID Connect provider on 127.0.0.1 for the agent's sign-in tests and benchmarks.
//
//   node provider.mjs CLIENT_ID
//
// Prints {"issuer": "..."} on one line once it listens. One native (public) client with PKCE
// S256, the six scopes the agent asks for, refresh tokens with rotation. The agent's request
// carries no prompt=consent, so refresh tokens are issued to every client allowed the grant.
// Admin routes for the tests:
//   POST /admin/ttl?access=SECONDS   lifetime of access tokens issued from now on
//   POST /admin/forget               forgets every grant and token: refreshes get invalid_grant
//   GET  /admin/counts               {"code": n, "refresh": n} successful grants so far
import http from 'node:http';
import Provider from 'oidc-provider';

const clientId = process.argv[2] || 'test-client';
const store = new Map();
let accessTtl = 3600;
const counts = { code: 0, refresh: 0 };

// Kept in one map so that forgetting is one clear().
class MemoryAdapter {
  constructor(name) { this.name = name; }
  key(id) { return `${this.name}:${id}`; }
  async upsert(id, payload) {
    store.set(this.key(id), payload);
    if (payload.grantId) {
      const k = `grant:${payload.grantId}`;
      store.set(k, [...(store.get(k) || []), this.key(id)]);
    }
    if (payload.userCode) store.set(`user:${payload.userCode}`, id);
    if (payload.uid) store.set(`uid:${payload.uid}`, id);
  }
  async find(id) { return store.get(this.key(id)); }
  async findByUid(uid) { const id = store.get(`uid:${uid}`); return id && this.find(id); }
  async findByUserCode(code) { const id = store.get(`user:${code}`); return id && this.find(id); }
  async consume(id) {
    const p = store.get(this.key(id));
    if (p) p.consumed = Math.floor(Date.now() / 1000);
  }
  async destroy(id) { store.delete(this.key(id)); }
  async revokeByGrantId(grantId) {
    for (const k of store.get(`grant:${grantId}`) || []) store.delete(k);
    store.delete(`grant:${grantId}`);
  }
}

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    adapter: MemoryAdapter,
    clients: [{
      client_id: clientId,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    scopes: ['openid', 'email', 'profile', 'revazi:ai', 'revazi:catalog', 'offline_access'],
    claims: { openid: ['sub'], email: ['email'], profile: ['name'] },
    findAccount: async (ctx, sub) => ({
      accountId: sub,
      claims: async () => ({ sub, email: `${sub}@vantrel.example`, name: 'Test User' }),
    }),
    pkce: { required: () => true },
    rotateRefreshToken: true,
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    ttl: {
      AccessToken: () => accessTtl,
      AuthorizationCode: 600,
      IdToken: 3600,
      RefreshToken: 14 * 24 * 3600,
      Grant: 14 * 24 * 3600,
      Session: 24 * 3600,
      Interaction: 3600,
    },
    features: { devInteractions: { enabled: true } },
  });
  provider.on('grant.success', (ctx) => {
    const type = ctx.oidc.params.grant_type;
    if (type === 'authorization_code') counts.code += 1;
    if (type === 'refresh_token') counts.refresh += 1;
  });
  const oidc = provider.callback();
  server.on('request', (req, res) => {
    const url = new URL(req.url, issuer);
    if (url.pathname.startsWith('/admin/')) {
      if (url.pathname === '/admin/ttl') accessTtl = Number(url.searchParams.get('access'));
      if (url.pathname === '/admin/forget') store.clear();
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify(counts));
      return;
    }
    oidc(req, res);
  });
  process.stdout.write(`${JSON.stringify({ issuer })}\n`);
});
