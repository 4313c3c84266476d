// A stand-in model hub on 127.0.0.1: the search, one repository's tree and its
// one model file, whose body stops halfway until the test has seen the
// download's progress and calls release().
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';

export function startHub(modelPath, { repo, file }) {
  const body = readFileSync(modelPath);
  let release;
  const released = new Promise((r) => { release = r; });
  const seen = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://hub');
    seen.push(url.pathname + url.search);
    const json = (value) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (url.pathname === '/api/models') return json([{ id: repo, downloads: 1234567, likes: 3 }]);
    if (url.pathname === `/api/models/${repo}/tree/main`) {
      return json([
        { type: 'file', path: 'README.md', size: 12 },
        { type: 'file', path: file, size: body.length, lfs: { size: body.length } },
      ]);
    }
    if (url.pathname === `/${repo}/resolve/main/${file}`) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
      const half = Math.floor(body.length / 2);
      res.write(body.subarray(0, half));
      await released;
      res.end(body.subarray(half));
      return;
    }
    res.writeHead(404);
    res.end('not here');
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    release,
    close: () => { release(); server.closeAllConnections(); server.close(); },
  })));
}

// A stand-in hub that holds every request open: the test answers the n-th
// one it received (answer(n, json)) whenever it likes, in any order, as a
// slow or stalled hub would.
export function startStallingHub() {
  const held = [];
  const arrived = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://hub');
    held.push({ path: url.pathname + url.search, res });
    arrived.splice(0).forEach((wake) => wake());
  });
  const received = async (n) => {
    while (held.length < n) await new Promise((wake) => arrived.push(wake));
  };
  const answer = (n, value) => {
    const { res } = held[n];
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    url: `http://127.0.0.1:${server.address().port}`,
    paths: () => held.map((h) => h.path),
    received,
    answer,
    close: () => { server.closeAllConnections(); server.close(); },
  })));
}
