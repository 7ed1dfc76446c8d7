// Opens the connection's action menu by its button; says which button it clicked.
return (function () {
  var b = document.querySelector('button[aria-label="More object options"]');
  if (b) { b.click(); return 'clicked_aria'; }
  b = document.querySelector('button[data-testid="icon-button"][aria-haspopup="menu"]');
  if (b) { b.click(); return 'clicked_testid'; }
  return 'not_found';
})();
