// The Python client's get_attribute in one round trip: a set, non-object property wins
// (booleans as "true" or missing), else the DOM attribute.
var e = arguments[0], n = arguments[1];
if (n === 'style') { var css = e.style && e.style.cssText; return css ? css : e.getAttribute('style'); }
var p = e[n];
if (typeof p === 'boolean') { return p ? 'true' : (e.hasAttribute(n) ? 'true' : null); }
if (p !== undefined && p !== null && typeof p !== 'object' && typeof p !== 'function') { return String(p); }
return e.getAttribute(n);
