// The test page's functions the program calls.
'use strict';

function keydown(code) { document.getElementById('lastKey').textContent = String(code); }

function SetLastKey(text, more) { document.getElementById('lastKey').textContent = String(text) + (more === undefined ? '' : '|' + JSON.stringify(more)); }

function Fails() { throw new Error('silent'); }
