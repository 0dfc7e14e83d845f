// Reads one JSON string per line and writes, per line, what the WHATWG URL
// parser of this JavaScript runtime makes of it: the whole serialisation, the
// one without credentials, query and fragment, the host ("" when there is
// none) and the origin (all null when parsing fails).
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
for (const line of lines) {
  const input = JSON.parse(line);
  let href = null, stripped = null, host = null, origin = null;
  try {
    const url = new URL(input);
    href = url.href;
    host = url.hostname;
    origin = url.origin;
    url.username = '';
    url.password = '';
    url.search = '';
    url.hash = '';
    stripped = url.href;
  } catch (e) {}
  process.stdout.write(JSON.stringify({input, href, stripped, host, origin}) + '\n');
}
