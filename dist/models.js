// The Models pane: the models on disk, which one is chosen, and starting and
// stopping their servers.
import { state, invoke, $, el, bytes, EV, emit, setModel, setRunning, task, served, latestWins } from './core.js';
import { note, noteButton, report, row } from './pane.js';

// Only the latest redraw of the pane draws (see latestWins).
const begin = latestWins();

export async function loadModels() {
  const current = begin();
  const [models, running] = await Promise.all([invoke('local_models'), invoke('running')]);
  if (!current()) return;
  state.models = models;
  setRunning(running);
  setModel(models.some((m) => m.id === state.model) ? state.model : models[0]?.id ?? null);
}

// Starts or stops a model's server as a task; true when it went through. The
// failure shows in the task's toast.
export async function startStop(model) {
  const key = `m:${model.id}`;
  const id = model.id;
  try {
    if (served(id)) await task(key, `Stopping ${model.name}…`, () => invoke('stop_model', { id }), `${model.name} stopped`);
    else await task(key, `Loading ${model.name} \u2014 first load can take a while…`, () => invoke('start_model', { id }), `${model.name} ready`);
    return true;
  } catch {
    return false;
  }
}

export function renderModels() {
  const box = $('#model-side');
  if (!state.models.length) {
    box.replaceChildren(note(
      'No models on disk.', el('br'), el('br'),
      'Pull any GGUF from Hugging Face \u2014 it runs locally and is served on your own OpenAI-compatible endpoint.',
      noteButton('Find models', () => emit(EV.openSettings, 'discover')),
    ));
    return;
  }
  box.replaceChildren(...state.models.map((m) => {
    const live = served(m.id);
    const node = row(12, m.id === state.model ? 'row on' : 'row');
    node.title = `${m.id}  \u00B7  ${bytes(m.size)}`;
    const tag = el('span', live ? 'tag A' : 'tag M', live ? 'live' : 'idle');
    node.append(el('span', 'ft', live ? '\u25C6' : '\u25C7'), el('span', 'nm', m.name), tag);
    tag.addEventListener('click', (e) => {
      e.stopPropagation();
      startStop(m).then(() => loadModels()).catch(report('models'));
    });
    node.addEventListener('click', () => setModel(m.id));
    return node;
  }));
}
