// Reads one JSON string per line and writes, per line, what the WHATWG URL
// parser of this JavaScript runtime makes of it: the whole serialisation and
// the one without credentials, query and fragment (null when parsing fails).
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
for (const line of lines) {
  const input = JSON.parse(line);
  let href = null, stripped = null;
  try {
    const url = new URL(input);
    href = url.href;
    url.username = '';
    url.password = '';
    url.search = '';
    url.hash = '';
    stripped = url.href;
  } catch (e) {}
  process.stdout.write(JSON.stringify({input, href, stripped}) + '\n');
}
