// The banner hidden (arguments[0] "hidden") or shown again (""), around a screenshot.
var d = document.getElementById('vellumgrid-agent-overlay'); if (d) d.style.visibility = arguments[0];
