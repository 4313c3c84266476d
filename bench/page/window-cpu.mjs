// The CPU time of a window's processes, read from /proc: the window's own
// process (the app, or the bare reference) and the engine's web and network
// processes it started, each with the children it has reaped (a terminal's
// command), in milliseconds. Never the model server or anything else the
// app runs: what the window itself took from the machine.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { descendants } from '../../tests/e2e/driver.mjs';

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// utime + stime (+ cutime + cstime with `children`) of a stat file, in ticks.
function ticks(path, children = true) {
  try {
    const stat = readFileSync(path, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]) + (children ? Number(f[13]) + Number(f[14]) : 0);
  } catch {
    return 0;
  }
}

const ROLES = [['web', /WebKitWebProcess/], ['network', /WebKitNetworkProcess/]];

// The window's processes: [{ pid, role }], role "window", "web" or "network".
function windowProcesses(app) {
  const own = descendants(app.pid()).flatMap((p) => {
    const role = ROLES.find(([, pattern]) => p.argv.some((a) => pattern.test(a)));
    return role ? [{ pid: p.pid, role: role[0] }] : [];
  });
  return [{ pid: app.pid(), role: 'window' }, ...own];
}

// Per role, and `all`: the CPU (ms) the window's processes have used so far,
// and the web process's main thread alone (`webMain`).
export function windowCpu(app) {
  const out = { all: 0, window: 0, web: 0, network: 0, webMain: 0 };
  for (const { pid, role } of windowProcesses(app)) {
    const ms = ticks(`/proc/${pid}/stat`) * TICK_MS;
    out[role] += ms;
    out.all += ms;
    if (role === 'web') out.webMain += ticks(`/proc/${pid}/task/${pid}/stat`, false) * TICK_MS;
  }
  return out;
}

// Every thread of the window's processes: { "role/thread name": ms } (threads
// of one name summed), for the difference of two readings.
export function threadCpu(app) {
  const out = {};
  for (const { pid, role } of windowProcesses(app)) {
    let tasks;
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      let name;
      try {
        name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      } catch {
        continue;
      }
      const key = `${role}/${Number(tid) === pid ? 'main' : name}`;
      out[key] = (out[key] ?? 0) + ticks(`/proc/${pid}/task/${tid}/stat`, false) * TICK_MS;
    }
  }
  return out;
}

// `after - before` of two threadCpu readings, the busiest first, as text.
export function threadReport(before, after, top = 8) {
  return Object.entries(after)
    .map(([k, v]) => [k, v - (before[k] ?? 0)])
    .filter(([, v]) => v > 0)
    .sort((a, b) => b[1] - a[1])
    .slice(0, top)
    .map(([k, v]) => `${k} ${v.toFixed(0)}`)
    .join(', ');
}
