// True when the table shows at least one row with cells (the header row has none).
for (const row of document.querySelectorAll('tr, [role="row"]')) {
  if (row.querySelector('td, [role="cell"], [role="gridcell"]') && row.getClientRects().length) return true;
}
return false;
