// True when a password field is drawn (a sign-in form).
for (const input of document.querySelectorAll('input[type="password"]')) {
  if (input.getClientRects().length) return true;
}
return false;
