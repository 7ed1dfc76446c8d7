((reader) => {
  // A cut word is replaced only where it stands once in the text: with two of them the
  // replacement could land on the other element's word.
  const MARK = /\u2026|\.\.\./;
  const MARKS = /(?:\u2026|\.\.\.)+/;
  const lower = (s) => String(s || '').toLowerCase();
  const EDGE = /^["'(<\[{]+|["')>\]},;:!?]+$/g;
  // The addresses that an element names in full for a pointer or a link.
  const wholeAddresses = (el) => {
    const sources = [el.getAttribute('title'), el.getAttribute('aria-label')];
    if (el.localName === 'a') {
      const href = el.getAttribute('href') || '';
      if (/^mailto:/i.test(href)) {
        let to = href.slice(7).split('?')[0];
        try { to = decodeURIComponent(to); } catch (e) { /* kept as written */ }
        sources.push(to);
      }
    }
    const out = [];
    for (const source of sources) {
      for (const word of String(source || '').split(/[\s<>,;()"]+/)) {
        const w = word.replace(EDGE, '');
        if (w.includes('@') && !MARK.test(w)) out.push(w);
      }
    }
    return out;
  };
  const occurrences = (text, part) => text.split(part).length - 1;
  return (el) => {
    let text = reader.line(el);
    if (!MARK.test(text)) return text;
    const holders = [el, ...el.querySelectorAll('[title], [aria-label], a[href]')];
    for (const holder of holders) {
      const names = wholeAddresses(holder);
      if (!names.length) continue;
      const shown = holder === el ? text : reader.line(holder);
      for (const word of shown.split(' ')) {
        if (!MARK.test(word)) continue;
        const pieces = word.replace(EDGE, '').split(MARKS).filter((p) => p);
        if (!pieces.length) continue;
        const fits = Array.from(new Set(names.filter((n) => pieces.every((p) => lower(n).includes(lower(p))))
          .map(lower)));
        if (fits.length !== 1 || occurrences(text, word) !== 1) continue;
        const whole = names.find((n) => lower(n) === fits[0]);
        const core = word.replace(EDGE, '');
        // Functions as replacements: an address may hold "$", which a replacement text
        // would read as a pattern.
        text = text.replace(word, () => word.replace(core, () => whole));
      }
    }
    return text;
  };
})
