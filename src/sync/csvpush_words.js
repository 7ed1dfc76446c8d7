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
// when it says the import did not go through, in any usual wording: failed, could not,
// went wrong, not found, unsupported, too large, cancelled, timed out, duplicate, no
// permission ..., or the save taken but counted as none or denied ("No users were
// imported.", "Nothing was imported", "Saved 0 of 12 users", "not imported"). A message
// that reports success or progress ("12 users added", "Import started", "Updating
// users…"), and one that says neither, is no evidence either way: the status decides.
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
const FAILED = String.raw`(?:errors?|failures?|failed|skipped|rejected|invalid|missing|problems?|issues?|duplicates?)`;
// The save or its file taken as a whole: counted as none, it was refused.
const TAKEN = String.raw`(?:imported|uploaded|saved|synced|accepted|processed|received)`;
// [kind, pattern]: "zero" is a count of none, "refusal" says the import did not go
// through, "success" and "progress" report the save taken or under way.
const MESSAGE_WORDS = [
  ['zero', String.raw`\b(?:0|zero|no|none|without)\s+(?:(?:of|out\s+of)\s+\p{N}+\s+)?(?:\p{L}+\s+){0,2}?` + FAILED + String.raw`\b`],
  ['zero', String.raw`(^|[,;(\u00b7\u2022|\/])\s*` + FAILED + String.raw`(?:\s+(?:rows?|records?|users?|lines?|entries|files?))?\s*[:=]\s*(?:0|zero|none)\b(?![.,]\d)`],
  ['refusal', String.raw`\b(?:could\s*n(?:o|['\u2019])?t|can\s*not|can['\u2019]t|unable|invalid|reject(?:ed|ion)|refused|missing|unsuccessful(?:ly)?|skipped|fail(?:s|ed|ure|ures|ing)?|errors?|denied|declined|(?:did|does|was|were|has|have)\s*n(?:o|['\u2019])t\s+(?:go|been|be|get|work)|(?:not|\p{L}+n['\u2019]t)\s+(?:been\s+|be\s+)?(?:imported|uploaded|saved|accepted|processed|synced|updated|applied))\b`],
  ['refusal', String.raw`\b(?:went\s+wrong|try\s+again|not\s+found|unsupported|not\s+supported|too\s+(?:large|big|long|many)|exceed(?:s|ed)?|cancell?ed|aborted|interrupted|timed\s*out|time-?out|duplicat(?:e|es|ed)|disconnected|unexpected|not\s+(?:\p{L}+\s+){0,2}?expected|forbidden|unauthori[sz]ed|not\s+(?:allowed|permitted|authori[sz]ed)|(?:\p{L}*n['\u2019]t|not|no|without|insufficient)\s+(?:have\s+)?(?:the\s+)?(?:permissions?|access|rights)\s+to|(?:no|insufficient|missing)\s+(?:permissions?|access\s+rights))\b`],
  ['refusal', String.raw`\b(?:0|zero|no|none|nothing)\s+(?!new\b|changes?\b)(?:(?:of|out\s+of)\s+\p{N}+\s+)?(?:\p{L}+\s+){0,3}?` + TAKEN + String.raw`\b(?!\s+yet\b)|\b` + TAKEN + String.raw`\s+(?:0|zero|none|nothing)\b`],
  ['success', String.raw`\b(?:saved|imported|uploaded|updated|synced|added|created|applied|success(?:ful(?:ly)?)?|succeeded|completed?|done|finished|accepted|received|connected|all set)\b`],
  ['progress', String.raw`\b(?:uploading|processing|saving|importing|syncing|loading|validating|verifying|checking|analy[sz]ing|preparing|working|updating|applying|adding|creating|pending|queued|scheduled|start(?:ed|ing)|under\s*way|being\s+\p{L}+(?:ed|en)|please wait|in progress)\b|\p{N}\s*%`],
].map(([kind, source]) => [kind, new RegExp(source, 'giu')]);
const wordsIn = (kind, t) => MESSAGE_WORDS.some(([k, re]) => { re.lastIndex = 0; return k === kind && re.test(t); });
// What a message reports: "refusal", "success", "progress", or "" (neither, a count of
// none included).
const messageKind = (text) => {
  let t = String(text || '').replace(/\s+/g, ' ').trim();
  for (const [k, re] of MESSAGE_WORDS) {
    if (k !== 'zero') continue;
    t = t.replace(re, (m, lead) => (typeof lead === 'string' ? lead : '') + ' ');
  }
  for (const k of ['refusal', 'progress', 'success']) if (wordsIn(k, t)) return k;
  return '';
};
const refuses = (text) => messageKind(text) === 'refusal';
