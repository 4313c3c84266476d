// Minimal page until the full UI lands: shows that the bridge answers.
const bridge = window.__KVA__;
const boot = document.getElementById('boot');
bridge.core.invoke('get_settings', {})
  .then(() => { boot.textContent = 'Kalvoren Agent: ready'; document.body.dataset.ready = '1'; })
  .catch((e) => { boot.textContent = 'Kalvoren Agent: ' + String(e); document.body.dataset.ready = 'error'; });
