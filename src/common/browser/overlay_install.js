// The banner that tells the person at the machine that the agent is working.
(function () {
  var ID = 'vellumgrid-agent-overlay';
  function add() {
    if (document.getElementById(ID)) return;
    var d = document.createElement('div');
    d.id = ID;
    d.setAttribute('role', 'status');
    d.textContent = 'Vellumgrid agent is working \u2014 please don\u2019t click';
    d.style.cssText = 'position:fixed;right:12px;bottom:12px;z-index:2147483647;pointer-events:none;' +
      'background:rgba(17,24,39,0.9);color:#fff;font:13px/1.4 system-ui,sans-serif;padding:6px 12px;' +
      'border-radius:6px;box-shadow:0 2px 6px rgba(0,0,0,0.3);';
    (document.body || document.documentElement).appendChild(d);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', add); else add();
})();
