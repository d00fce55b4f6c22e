// Lines the program sends as records (runs of text with colour, weight and link address),
// built from elements and text nodes: nothing a record holds is read as markup, and only
// http: and https: addresses become links.
'use strict';

function recordLink(address) {
  if (typeof address !== 'string' || address === '') return '';
  try {
    const url = new URL(address, document.baseURI);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
  } catch {
    return '';
  }
}

function renderRecordPart(part) {
  if (part.br) return document.createElement('br');
  let node = document.createTextNode(String(part.text || ''));
  const href = recordLink(part.link);
  if (href) {
    const a = document.createElement('a');
    a.href = href;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    a.appendChild(node);
    node = a;
  }
  if (part.strong) {
    const b = document.createElement('strong');
    b.appendChild(node);
    node = b;
  }
  if (part.color) {
    const span = document.createElement('span');
    span.style.color = String(part.color);
    span.appendChild(node);
    node = span;
  }
  return node;
}

// Replaces the content of `el` by the record's line.
function renderRecord(el, record) {
  el.textContent = '';
  for (const part of (record && Array.isArray(record.parts)) ? record.parts : []) el.appendChild(renderRecordPart(part));
}
