// The words: what a status reads and what a message reports. Needs `name` (the app's
// name, trimmed and lower-cased) in scope.
//
// A status is a shown element whose shown text reads, letter case aside, "Connected" or
// "Syncing": after a label or glyph ("Status: Connected", "● Connected"), alone or
// followed by a glyph or separator and details ("Connected ✓", "Connected · Last synced
// 3 min ago"); "Syncing" also followed by any words or progress ("Syncing users…",
// "Syncing 45%"); "Connected" also by a time ("Connected 2 minutes ago") or by "to" and
// the app's name. Never the word inside a phrase ("Connected apps", "Not connected",
// "Disconnected").
//
// A message is read with one table of words. Counts of none ("0 failed", "Errors: 0",
// "no errors") are taken out first and report no failure. What is left refuses the save
// when it says the import did not go through; a message where any words count (in the
// upload dialog, in an alert) also refuses it when it reports neither success nor
// progress.
const low = (s) => String(s || '').replace(/\s+/g, ' ').trim().toLowerCase();
const ownText = (e) => {
  let s = '';
  for (let n = e.firstChild; n; n = n.nextSibling) if (n.nodeType === 3) s += n.nodeValue;
  return s;
};
const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\\/]/g, '\\$&');
const LEAD = String.raw`^(?:\p{L}[\p{L} ]{0,30}:\s*)?[^\p{L}\p{N}\s]*\s*`;
const DETAILS = String.raw`(?:\s*[^\p{L}\p{N}\s'\u2019][\s\S]*)?$`;
const TIME = String.raw`(?:(?:\p{N}+|an?|one|a few)\s*\p{L}+\s+ago|just now|moments? ago|today|yesterday|(?:since|on|at)\s+[^\p{N}]{0,20}\p{N}[^]*)`;
const STATUS = new RegExp(LEAD + '(connected|syncing)' + DETAILS, 'iu');
const SYNCING_ON = new RegExp(LEAD + String.raw`syncing\s+\S[\s\S]*$`, 'iu');
const CONNECTED_ON = new RegExp(LEAD + String.raw`connected\s+(?:` + TIME + String.raw`|to\s+` + escapeRe(name) + ')' + DETAILS, 'iu');
const statusWord = (text) => {
  const t = String(text || '').replace(/\s+/g, ' ').trim();
  const m = STATUS.exec(t);
  if (m) return m[1].toLowerCase();
  if (SYNCING_ON.test(t)) return 'syncing';
  return CONNECTED_ON.test(t) ? 'connected' : null;
};
const FAILED = String.raw`(?:errors?|failures?|failed|skipped|rejected|invalid|missing|problems?|issues?)`;
// [kind, pattern]: "zero" is a count of none, "refusal" says the import did not go
// through, "success" and "progress" report the save taken or under way.
const MESSAGE_WORDS = [
  ['zero', String.raw`\b(?:0|zero|no|none|without)\s+(?:\p{L}+\s+){0,2}?` + FAILED + String.raw`\b`],
  ['zero', String.raw`(^|[,;(\u00b7\u2022|\/])\s*` + FAILED + String.raw`(?:\s+(?:rows?|records?|users?|lines?|entries|files?))?\s*[:=]\s*(?:0|zero|none)\b(?![.,]\d)`],
  ['refusal', String.raw`\b(?:could\s*n(?:o|['\u2019])?t|can\s*not|can['\u2019]t|unable|invalid|reject(?:ed|ion)|refused|missing|unsuccessful(?:ly)?|skipped|fail(?:s|ed|ure|ures|ing)?|errors?|denied|declined|(?:did|does|was|were|has|have)\s*n(?:o|['\u2019])t\s+(?:go|been|be|get|work)|(?:not|\p{L}+n['\u2019]t)\s+(?:been\s+|be\s+)?(?:imported|uploaded|saved|accepted|processed|synced|updated|applied))\b`],
  ['success', String.raw`\b(?:saved|imported|uploaded|updated|synced|success(?:ful(?:ly)?)?|succeeded|completed?|done|finished|accepted|received|connected|all set)\b`],
  ['progress', String.raw`\b(?:uploading|processing|saving|importing|syncing|loading|validating|verifying|checking|analy[sz]ing|preparing|working|pending|queued|starting|please wait|in progress)\b|\p{N}\s*%`],
].map(([kind, source]) => [kind, new RegExp(source, 'giu')]);
const wordsIn = (kind, t) => MESSAGE_WORDS.some(([k, re]) => { re.lastIndex = 0; return k === kind && re.test(t); });
// True when the message refuses the save; `strong`: any words count (see above).
const refuses = (text, strong) => {
  let t = String(text || '').replace(/\s+/g, ' ').trim(), zero = false;
  for (const [k, re] of MESSAGE_WORDS) {
    if (k !== 'zero') continue;
    t = t.replace(re, (m, lead) => { zero = true; return (typeof lead === 'string' ? lead : '') + ' '; });
  }
  if (wordsIn('refusal', t)) return true;
  if (!strong || zero || !/[\p{L}\p{N}]/u.test(t)) return false;
  return !wordsIn('success', t) && !wordsIn('progress', t);
};
