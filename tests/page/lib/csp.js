// The page allows its inline click handlers one by one through their hashes.
// `node lib/csp.js --write` rewrites the list in ui/index.html after the
// handlers change; the DOM test fails while the list is out of date.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const INDEX = path.join(__dirname, '..', '..', '..', 'ui', 'index.html');

// Attribute values are written without entities in the document, so the
// raw text between the quotes is the value the browser hashes.
function handlerTexts(html) {
  const seen = new Set();
  for (const m of html.matchAll(/\son[a-z]+="([^"]*)"/g)) seen.add(m[1]);
  return [...seen].sort();
}

function hashOf(text) {
  return "'sha256-" + crypto.createHash('sha256').update(text, 'utf8').digest('base64') + "'";
}

function scriptSrc(html) {
  return ["'self'", "'unsafe-hashes'", ...handlerTexts(html).map(hashOf)].join(' ');
}

function currentScriptSrc(html) {
  const m = html.match(/script-src ([^;]*);/);
  return m ? m[1] : null;
}

module.exports = { handlerTexts, hashOf, scriptSrc, currentScriptSrc, INDEX };

if (require.main === module) {
  const html = fs.readFileSync(INDEX, 'utf8');
  const want = scriptSrc(html);
  if (process.argv.includes('--write')) {
    fs.writeFileSync(INDEX, html.replace(/script-src [^;]*;/, 'script-src ' + want + ';'));
    console.log('updated', handlerTexts(html).length, 'handler hashes');
  } else {
    const ok = currentScriptSrc(html) === want;
    console.log(ok ? 'up to date' : 'out of date');
    process.exit(ok ? 0 : 1);
  }
}
