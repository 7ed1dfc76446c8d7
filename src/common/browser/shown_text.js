(() => {
  // The walk follows the flat tree (open shadow roots, slots) the way the page is drawn.
  // Separators are collected as markers and settled once at the end: a run of spaces and
  // new lines becomes one new line if it holds one, else one space.
  const SKIP = new Set(['script', 'style', 'template', 'noscript', 'head', 'title', 'meta', 'link',
                        'iframe', 'object', 'embed', 'img', 'picture', 'video', 'audio', 'canvas',
                        'datalist', 'option', 'optgroup']);
  const NEW_LINE = /^(block|flex|grid|list-item|flow-root|table|table-row|table-row-group|table-header-group|table-footer-group|table-caption)$/;
  const SWITCH_ROLES = new Set(['switch', 'checkbox', 'radio', 'menuitemcheckbox', 'menuitemradio']);
  const styleOf = (el) => getComputedStyle(el);
  const px = (v) => parseFloat(v) || 0;
  // Clipped down to a pixel or less: drawn for screen readers only.
  const clipped = (el, style) => {
    if (style.position !== 'absolute' && style.position !== 'fixed') return false;
    const r = el.getBoundingClientRect();
    if (r.width > 1 || r.height > 1) return false;
    return style.overflow !== 'visible' || style.clip !== 'auto' || style.clipPath !== 'none';
  };
  // A box of its own that the walk should not enter: not drawn, or drawn invisibly.
  const hiddenBox = (el, style) => {
    if (style.display === 'none') return true;
    if (style.display === 'contents') return false;
    if (typeof el.checkVisibility === 'function' &&
        !el.checkVisibility({ opacityProperty: true, checkOpacity: true })) return true;
    if (style.opacity === '0') return true;
    return clipped(el, style);
  };
  const parentOf = (node) => {
    if (node.assignedSlot) return node.assignedSlot;
    if (node.parentNode && node.parentNode.nodeType === 11) return node.parentNode.host || null;
    return node.parentElement;
  };
  // Laid out where it can be seen; its own text may still be visibility:hidden while a
  // child's is not.
  const drawn = (el) => {
    if (!el || el.nodeType !== 1 || !el.isConnected) return false;
    const style = styleOf(el);
    if (style.display === 'contents') {
      const up = parentOf(el);
      return !up || drawn(up);
    }
    if (hiddenBox(el, style)) return false;
    if (!el.getClientRects().length) return false;
    for (let up = parentOf(el); up; up = parentOf(up)) {
      const s = styleOf(up);
      if (s.display === 'contents') continue;
      if (s.display === 'none' || clipped(up, s)) return false;
    }
    return true;
  };
  const shown = (el) => drawn(el) && styleOf(el).visibility === 'visible';
  const selectText = (el) =>
    Array.from(el.selectedOptions || []).map((o) => String(o.label || o.textContent || '').trim())
      .filter((t) => t).join(', ');
  const TEXT_INPUTS = new Set(['', 'text', 'email', 'search', 'tel', 'url', 'number', 'date',
                               'datetime-local', 'month', 'time', 'week']);
  const controlText = (el) => {
    const tag = el.localName;
    if (tag === 'select') return selectText(el);
    if (tag === 'textarea') return String(el.value || '');
    if (tag === 'input') {
      const type = (el.getAttribute('type') || '').toLowerCase();
      if (type === 'button' || type === 'submit' || type === 'reset') return String(el.value || '');
      if (TEXT_INPUTS.has(type)) return String(el.value || '');
      return '';
    }
    return null;
  };
  const sideSpace = (style) =>
    px(style.paddingLeft) + px(style.paddingRight) + px(style.marginLeft) + px(style.marginRight) +
    px(style.borderLeftWidth) + px(style.borderRightWidth) > 0;
  const separator = (style) => {
    const d = style.display;
    if (d === 'contents') return '';
    if (NEW_LINE.test(d)) return '\n';
    if (d === 'inline') return sideSpace(style) ? ' ' : '';
    return ' ';
  };
  const PRE = /^(pre|pre-wrap|pre-line|break-spaces)$/;
  // The parts of a computed `content` value that are drawn: its strings and attr()
  // values, up to a "/" (what follows is alternative text for screen readers).
  const CONTENT_PART = /\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|attr\(\s*([^\s)]+)\s*\)|(\/)|[^\s"'\/]+(?:\([^)]*\))?)/g;
  const unescape = (s) => s.replace(/\\([0-9a-fA-F]{1,6})\s?|\\(.)/g, (m, hex, ch) =>
    hex ? String.fromCodePoint(parseInt(hex, 16)) : ch);
  // Text the style sheet draws before or after an element's own content (::before,
  // ::after), where it is drawn.
  const generated = (el, which, out) => {
    const style = getComputedStyle(el, which);
    const content = style.content;
    if (!content || content === 'none' || content === 'normal') return;
    if (style.display === 'none' || style.visibility !== 'visible' || style.opacity === '0') return;
    let drawnText = '';
    CONTENT_PART.lastIndex = 0;
    for (let m = CONTENT_PART.exec(content); m && m[0]; m = CONTENT_PART.exec(content)) {
      if (m[4]) break;
      if (m[1] !== undefined) drawnText += unescape(m[1]);
      else if (m[2] !== undefined) drawnText += unescape(m[2]);
      else if (m[3] !== undefined) drawnText += String(el.getAttribute(m[3]) || '');
    }
    // Icon fonts draw their glyphs from private-use characters: no text a person reads.
    drawnText = drawnText.replace(/[\uE000-\uF8FF\u{F0000}-\u{FFFFD}\u{100000}-\u{10FFFD}]/gu, '');
    if (!drawnText.trim()) return;
    const sep = separator(style);
    if (sep) out.push(sep);
    out.push(PRE.test(style.whiteSpace) ? drawnText : drawnText.replace(/[\r\n]+/g, ' '));
    if (sep) out.push(sep);
  };
  const walk = (node, out) => {
    if (node.nodeType === 3) {
      const up = parentOf(node);
      const style = up ? styleOf(up) : null;
      if (style && style.visibility !== 'visible') return;
      const data = String(node.data || '');
      out.push(style && PRE.test(style.whiteSpace) ? data : data.replace(/[\r\n]+/g, ' '));
      return;
    }
    if (node.nodeType === 11) {
      for (let c = node.firstChild; c; c = c.nextSibling) walk(c, out);
      return;
    }
    if (node.nodeType !== 1) return;
    const el = node;
    const tag = el.localName;
    if (SKIP.has(tag)) return;
    if (tag === 'br') { out.push('\n'); return; }
    const style = styleOf(el);
    if (hiddenBox(el, style)) return;
    const sep = separator(style);
    if (sep) out.push(sep);
    const control = controlText(el);
    if (control !== null) {
      if (style.visibility === 'visible') out.push(control);
    } else if (tag === 'slot') {
      const assigned = el.assignedNodes({ flatten: false });
      const from = assigned.length ? assigned : Array.from(el.childNodes);
      for (const c of from) walk(c, out);
    } else if (tag === 'details' && !el.open) {
      // Closed: only its summary is drawn.
      const summary = Array.from(el.children).find((c) => c.localName === 'summary');
      if (summary) walk(summary, out);
    } else {
      generated(el, '::before', out);
      const from = el.shadowRoot || el;
      for (let c = from.firstChild; c; c = c.nextSibling) walk(c, out);
      generated(el, '::after', out);
      if (style.textOverflow === 'ellipsis' && style.overflowX !== 'visible' &&
          el.scrollWidth > el.clientWidth + 1) out.push('\u2026');
    }
    if (sep) out.push(sep);
  };
  const settle = (parts) =>
    parts.join('').split('\n').map((l) => l.replace(/\s+/g, ' ').trim()).filter((l) => l).join('\n');
  const text = (el) => {
    if (!el) return '';
    if (el.nodeType === 3) return settle([String(el.data || '')]);
    if (!drawn(el)) return '';
    const out = [];
    walk(el, out);
    return settle(out);
  };
  const line = (el) => text(el).replace(/\s+/g, ' ');
  const value = (el) => {
    if (!el || el.nodeType !== 1) return '';
    const tag = el.localName;
    const type = (el.getAttribute('type') || '').toLowerCase();
    if (tag === 'input' && (type === 'checkbox' || type === 'radio')) return el.checked ? 'checked' : 'unchecked';
    const role = (el.getAttribute('role') || '').trim().toLowerCase();
    if (SWITCH_ROLES.has(role) && el.hasAttribute('aria-checked'))
      return el.getAttribute('aria-checked') === 'true' ? 'checked' : 'unchecked';
    if (tag === 'select') return selectText(el);
    if (tag === 'input' || tag === 'textarea') return String(el.value || '');
    return line(el);
  };
  const all = (root, selector) => {
    const out = [];
    const visit = (node) => {
      for (let c = node.firstElementChild; c; c = c.nextElementSibling) {
        if (c.matches(selector)) out.push(c);
        if (c.shadowRoot) visit(c.shadowRoot);
        visit(c);
      }
    };
    visit(root || document);
    return out;
  };
  return { shown, text, line, value, all };
})()
