// Stands in for a page view whose address is outside the program: our pages may frame only
// pages of this server, so the address is shown as a link to open in a browser tab. The
// address comes in the fragment; only http: and https: ones become links.
'use strict';

(() => {
  const el = document.getElementById('address');
  let address = '';
  try { address = decodeURIComponent(location.hash.slice(1)); } catch { address = ''; }
  el.textContent = address;
  try {
    const url = new URL(address);
    if (url.protocol === 'http:' || url.protocol === 'https:') el.href = url.href;
  } catch { /* not an address: text only */ }
})();

function keydown(code) {}
