var d = document.getElementById('vellumgrid-agent-overlay'); if (d) d.remove();
