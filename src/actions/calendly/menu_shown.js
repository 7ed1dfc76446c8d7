// True when a menu is shown.
for (const menu of document.querySelectorAll('[role="menu"]')) {
  if (menu.getClientRects().length && getComputedStyle(menu).visibility !== 'hidden') return true;
}
return false;
