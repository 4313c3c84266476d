// A file's own line ends, taken out when it is read and put back when it is
// saved, and the diff of kept lines that tells which lines an edit left alone.

// ---- line ends ----

// The text area knows only "\n"; a file's own line ends are taken out when
// it is read and put back when it is saved. A file with one kind of end
// ("\r\n", "\r" or "\n") is saved with it everywhere, new lines included.
// In a file with mixed ends, every line the edit kept keeps its own end, and
// new or changed lines take the file's most common end (the first one seen
// on a tie): only what the user edited changes.
const LINE_END = /\r\n|\r|\n/g;

// { text, ends }: the text with "\n" ends, and either the one end the file
// uses or { list, common } for a mixed file (list[i] ends line i).
export function splitLineEnds(raw) {
  const list = raw.match(LINE_END) ?? [];
  const counts = new Map();
  for (const end of list) counts.set(end, (counts.get(end) ?? 0) + 1);
  const text = counts.size && !(counts.size === 1 && counts.has('\n')) ? raw.replace(LINE_END, '\n') : raw;
  if (counts.size <= 1) return { text, ends: list[0] ?? '\n' };
  let common = list[0];
  for (const [end, n] of counts) if (n > counts.get(common)) common = end;
  return { text, ends: { list, common } };
}

// The text with "\n" ends as the file is to hold it; `base` is the text
// `ends` was taken from.
export function withLineEnds(text, base, ends) {
  if (typeof ends === 'string') return ends === '\n' ? text : text.replaceAll('\n', ends);
  const lines = text.split('\n');
  const kept = keptLines(base.split('\n'), lines);
  let out = lines[0];
  for (let j = 1; j < lines.length; j++) {
    const own = kept[j - 1] >= 0 ? ends.list[kept[j - 1]] : undefined;
    out += (own ?? ends.common) + lines[j];
  }
  return out;
}

// Past this many changed lines a mixed file's middle takes the common end.
const MAX_LINE_EDITS = 1000;

// For each line of `b`, the index of the line of `a` that it is when the
// edit kept it, else -1: the ends of a longest common run of lines (Myers'
// walk over what lies between the common head and tail).
export function keptLines(a, b) {
  const kept = new Array(b.length).fill(-1);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) {
    kept[head] = head;
    head++;
  }
  let ea = a.length;
  let eb = b.length;
  while (ea > head && eb > head && a[ea - 1] === b[eb - 1]) {
    ea--;
    eb--;
    kept[eb] = ea;
  }
  const n = ea - head;
  const m = eb - head;
  const max = Math.min(n + m, MAX_LINE_EDITS);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace = [];
  for (let d = 0; d <= max; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[head + x] === b[head + y]) { x++; y++; }
      v[off + k] = x;
      if (x >= n && y >= m) {
        walkBack(trace, off, x, y, (i, j) => { kept[head + j] = head + i; });
        return kept;
      }
    }
  }
  return kept;
}

// Follows the furthest paths back from (x, y), naming each kept pair.
function walkBack(trace, off, x, y, keep) {
  for (let d = trace.length - 1; d > 0; d--) {
    const v = trace[d];
    const k = x - y;
    const prev = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? k + 1 : k - 1;
    const px = v[off + prev];
    const py = px - prev;
    while (x > px && y > py) keep(--x, --y);
    x = px;
    y = py;
  }
  while (x > 0 && y > 0) keep(--x, --y);
}
