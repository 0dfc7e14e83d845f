// Builds the interface into the desktop module's asset table. Run by the build (CMake), never by
// hand:
//
//   node build.mjs --out DIR --table FILE.cpp
//
// DIR receives the built files as the asset origin serves them (plus the window icon, which is
// installed beside the desktop entry); FILE.cpp is the generated table: every file as one Brotli
// stream with its content length, the script hash list and the per-page inline hash lists.
// The same sources give the same bytes: no time stamps, keys sorted, and files are only
// rewritten when their content changes, so an unchanged interface rebuilds nothing.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import zlib from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));

// --- the page ----------------------------------------------------------------------------

// The page in its fixed order; it holds no inline script, no style element and no nonce.
export function renderPage({ script, style }) {
  return [
    "<!doctype html>",
    '<html lang="en">',
    "  <head>",
    '    <meta charset="UTF-8" />',
    '    <meta name="viewport" content="width=device-width, initial-scale=1.0" />',
    '    <meta name="theme-color" content="#222429" />',
    '    <link rel="icon" type="image/svg+xml" href="/assets/brand/favicon-dark.svg" />',
    '    <link rel="stylesheet" href="/fonts.css" />',
    "    <title>Torvi</title>",
    `    <script type="module" crossorigin="anonymous" src="${script}"></script>`,
    `    <link rel="stylesheet" crossorigin="anonymous" href="${style}" />`,
    "  </head>",
    "  <body>",
    '    <div id="root"></div>',
    "  </body>",
    "</html>",
    "",
  ].join("\n");
}

// Why the page cannot be served as it is, or null: an inline script or style would be blocked
// by the window's policy (or need a hash of its own), and a reference to a file the build did
// not write would end at the page itself.
export function checkPage(html, writtenKeys) {
  const written = new Set(writtenKeys);
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\ssrc\s*=/i.test(match[1]) || match[2].trim() !== "") {
      return "The page holds an inline script.";
    }
  }
  if (/<script\b/i.test(html.replace(/<script\b[^>]*>[\s\S]*?<\/script\s*>/gi, ""))) {
    return "The page holds an unclosed script element.";
  }
  if (/<style\b/i.test(html)) return "The page holds an inline style element.";
  if (/\sstyle\s*=/i.test(html)) return "The page holds an inline style attribute.";
  if (/\son[a-z]+\s*=/i.test(html)) return "The page holds an inline event handler.";
  if (/nonce/i.test(html)) return "The page holds a nonce.";
  for (const match of html.matchAll(/\s(?:src|href)\s*=\s*"([^"]*)"/gi)) {
    const target = match[1];
    if (!target.startsWith("/") || target.startsWith("//")) {
      return `The page names ${target}, which is not on the asset origin.`;
    }
    if (!written.has(target)) return `The page names ${target}, which the build did not write.`;
  }
  return null;
}

// The policy source of a script: 'sha256-' and the padded standard Base64 of its digest.
export function scriptHash(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

// --- fonts -------------------------------------------------------------------------------

// Numbered as the font sheet and the style sheet name them.
export const fontFaces = [
  { n: 1, family: "DM Sans", package: "dm-sans", weight: 400 },
  { n: 2, family: "DM Sans", package: "dm-sans", weight: 500 },
  { n: 3, family: "DM Sans", package: "dm-sans", weight: 600 },
  { n: 4, family: "DM Sans", package: "dm-sans", weight: 700 },
  { n: 5, family: "IBM Plex Mono", package: "ibm-plex-mono", weight: 400 },
  { n: 6, family: "IBM Plex Mono", package: "ibm-plex-mono", weight: 500 },
];
export const fontSubsets = ["latin-ext", "latin"];

// The unicode-range of one subset's rule in a font package's weight sheet.
export function unicodeRange(sheet, fileStem) {
  for (const rule of sheet.split("@font-face").slice(1)) {
    if (!rule.includes(`/${fileStem}.woff2`)) continue;
    const range = /unicode-range:\s*([^;]+);/.exec(rule);
    if (range) return range[1].trim();
  }
  throw new Error(`The font sheet has no unicode-range for ${fileStem}.`);
}

function fontRule({ family, weight, source, range }) {
  return [
    "@font-face {",
    `  font-family: "${family}";`,
    "  font-style: normal;",
    `  font-weight: ${weight};`,
    "  font-display: swap;",
    `  src: url("${source}") format("woff2");`,
    `  unicode-range: ${range};`,
    "}",
    "",
  ].join("\n");
}

function collectFonts(modules, files) {
  const rules = [];
  for (const face of fontFaces) {
    const root = join(modules, "@fontsource", face.package);
    const sheet = readFileSync(join(root, `${face.weight}.css`), "utf8");
    for (const subset of fontSubsets) {
      const stem = `${face.package}-${subset}-${face.weight}-normal`;
      const key = `/assets/fonts/torvi-font-${face.n}-${subset}.woff2`;
      files.set(key, readFileSync(join(root, "files", `${stem}.woff2`)));
      rules.push(fontRule({
        family: face.family,
        weight: face.weight,
        source: key.slice(1),
        range: unicodeRange(sheet, stem),
      }));
    }
  }
  files.set("/fonts.css", Buffer.from(rules.join("\n")));
  files.set("/assets/fonts/dmsans-OFL.txt", readFileSync(join(modules, "@fontsource/dm-sans/LICENSE")));
  files.set("/assets/fonts/ibmplexmono-OFL.txt",
    readFileSync(join(modules, "@fontsource/ibm-plex-mono/LICENSE")));
}

// --- the window icon ---------------------------------------------------------------------

// The frame mark on its 32-unit grid: two brackets six units thick, arm ends cut at 45 degrees.
export const lightBracket = [[4, 4], [24, 4], [18, 10], [10, 10], [10, 18], [4, 24]];
export const blueBracket = [[28, 28], [28, 8], [22, 14], [22, 22], [14, 22], [8, 28]];

function roundedSquare(size, radius) {
  const points = [];
  const corners = [[size - radius, radius, -90], [size - radius, size - radius, 0],
    [radius, size - radius, 90], [radius, radius, 180]];
  for (const [cx, cy, start] of corners) {
    for (let step = 0; step <= 32; ++step) {
      const angle = ((start + (90 * step) / 32) * Math.PI) / 180;
      points.push([cx + radius * Math.cos(angle), cy + radius * Math.sin(angle)]);
    }
  }
  return points;
}

// Coverage of a polygon per pixel, sampled on `rows` sub-rows per pixel row with exact
// horizontal spans.
function coverage(polygon, size, rows = 8) {
  const cover = new Float64Array(size * size);
  for (let y = 0; y < size; ++y) {
    for (let r = 0; r < rows; ++r) {
      const sy = y + (r + 0.5) / rows;
      const crossings = [];
      for (let i = 0; i < polygon.length; ++i) {
        const [x0, y0] = polygon[i];
        const [x1, y1] = polygon[(i + 1) % polygon.length];
        if ((y0 <= sy && y1 > sy) || (y1 <= sy && y0 > sy)) {
          crossings.push(x0 + ((sy - y0) / (y1 - y0)) * (x1 - x0));
        }
      }
      crossings.sort((a, b) => a - b);
      for (let i = 0; i + 1 < crossings.length; i += 2) {
        const from = Math.max(0, crossings[i]);
        const to = Math.min(size, crossings[i + 1]);
        for (let x = Math.floor(from); x < to; ++x) {
          const part = Math.min(to, x + 1) - Math.max(from, x);
          if (part > 0) cover[y * size + x] += part / rows;
        }
      }
    }
  }
  return cover;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// The window icon: the mark on a rounded square of #292c32, transparent outside its corners,
// as a 1024 x 1024 8-bit RGBA PNG.
export function drawIcon(size = 1024) {
  const unit = size / 32;
  const scale = (polygon) => polygon.map(([x, y]) => [x * unit, y * unit]);
  const square = coverage(roundedSquare(size, 7 * unit), size);
  const light = coverage(scale(lightBracket), size);
  const blue = coverage(scale(blueBracket), size);
  const paper = [0x29, 0x2c, 0x32];
  const ink = [0xed, 0xf0, 0xf5];
  const accent = [0x8d, 0xaa, 0xfb];
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; ++y) {
    const row = y * (size * 4 + 1);
    raw[row] = 0;
    for (let x = 0; x < size; ++x) {
      const i = y * size + x;
      const a = Math.min(1, light[i]);
      const b = Math.min(1, blue[i]);
      const at = row + 1 + x * 4;
      for (let c = 0; c < 3; ++c) {
        const value = paper[c] * (1 - a - b) + ink[c] * a + accent[c] * b;
        raw[at + c] = Math.round(Math.max(0, Math.min(255, value)));
      }
      raw[at + 3] = Math.round(Math.min(1, square[i]) * 255);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;
  header[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", header),
    pngChunk("IDAT", zlib.deflateSync(raw, { level: 9 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

// --- the generated table -----------------------------------------------------------------

// Bytes as C++ string-literal chunks: printable characters as they are, the rest as three-digit
// octal escapes (never longer, so a following digit cannot join them).
export function cppLiteral(bytes, width = 96) {
  const lines = [];
  let line = "";
  let count = 0;
  for (const byte of bytes) {
    const printable = byte >= 0x20 && byte < 0x7f && byte !== 0x22 && byte !== 0x5c && byte !== 0x3f;
    line += printable ? String.fromCharCode(byte) : `\\${byte.toString(8).padStart(3, "0")}`;
    if (++count === width) {
      lines.push(`"${line}"`);
      line = "";
      count = 0;
    }
  }
  if (line !== "" || lines.length === 0) lines.push(`"${line}"`);
  return lines.join("\n    ");
}

export function compress(bytes) {
  return zlib.brotliCompressSync(bytes, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function cppString(text) {
  return JSON.stringify(text);
}

// The generated translation unit: keys sorted, nothing that changes between runs.
export function cppTable({ files, scriptHashes, inlineHashes, icon }) {
  const keys = [...files.keys()].sort();
  const out = [
    "// Generated by ui/build.mjs from the interface's sources; do not edit.",
    '#include "torvi/ui/embedded_assets.h"',
    "",
    "namespace torvi::ui {",
    "",
    "namespace {",
    "",
  ];
  keys.forEach((key, index) => {
    out.push(`// ${key}`);
    out.push(`constexpr char stored_${index}[] =\n    ${cppLiteral(compress(files.get(key)))};`);
  });
  out.push(`constexpr char window_icon[] =\n    ${cppLiteral(icon)};`);
  out.push("");
  out.push("constexpr StoredAsset assets[] = {");
  keys.forEach((key, index) => {
    out.push(`    {${cppString(key)}, {stored_${index}, sizeof stored_${index} - 1}, ${files.get(key).length}},`);
  });
  out.push("};");
  out.push("");
  out.push("constexpr std::string_view global_script_hashes[] = {");
  for (const hash of scriptHashes) out.push(`    ${cppString(hash)},`);
  out.push("};");
  const pages = [...inlineHashes.keys()].sort();
  pages.forEach((page, index) => {
    const hashes = inlineHashes.get(page);
    if (hashes.length === 0) return;
    out.push(`constexpr std::string_view inline_${index}[] = {${hashes.map(cppString).join(", ")}};`);
  });
  out.push("constexpr PageHashes page_hashes[] = {");
  pages.forEach((page, index) => {
    const hashes = inlineHashes.get(page).length === 0 ? "{}" : `inline_${index}`;
    out.push(`    {${cppString(page)}, ${hashes}},`);
  });
  out.push("};");
  out.push("");
  out.push("}  // namespace");
  out.push("");
  out.push("EmbeddedAssets embedded_assets() {");
  out.push("    return {assets, global_script_hashes, page_hashes,");
  out.push("            {window_icon, sizeof window_icon - 1}};");
  out.push("}");
  out.push("");
  out.push("}  // namespace torvi::ui");
  out.push("");
  return out.join("\n");
}

// --- the build ---------------------------------------------------------------------------

function writeIfChanged(path, bytes) {
  mkdirSync(dirname(path), { recursive: true });
  if (existsSync(path) && readFileSync(path).equals(Buffer.from(bytes))) return;
  writeFileSync(path, bytes);
}

function argument(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`build.mjs needs ${name} PATH.`);
  return resolve(process.argv[at + 1]);
}

// The script bundle and the style sheet, in memory.
export async function bundleInterface() {
  const { build } = await import("esbuild");
  return build({
    absWorkingDir: here,
    entryPoints: { index: "src/main.tsx" },
    bundle: true,
    format: "esm",
    platform: "browser",
    target: "es2022",
    minify: true,
    legalComments: "none",
    jsx: "automatic",
    jsxImportSource: "preact",
    entryNames: "assets/[name]-[hash]",
    assetNames: "assets/[name]-[hash]",
    outdir: "dist",
    write: false,
    logLevel: "warning",
  });
}

async function main() {
  const out = argument("--out");
  const table = argument("--table");
  const modules = join(here, "node_modules");
  const result = await bundleInterface();

  const files = new Map();
  const bundles = result.outputFiles.filter((f) => f.path.endsWith(".js"));
  const sheets = result.outputFiles.filter((f) => f.path.endsWith(".css"));
  if (bundles.length !== 1 || sheets.length !== 1 || result.outputFiles.length !== 2) {
    throw new Error("The interface must build into one script bundle and one style sheet.");
  }
  const keyOf = (file) => "/" + file.path.slice(join(here, "dist").length + 1);
  const script = keyOf(bundles[0]);
  const style = keyOf(sheets[0]);
  files.set(script, Buffer.from(bundles[0].contents));
  files.set(style, Buffer.from(sheets[0].contents));

  collectFonts(modules, files);
  for (const name of readdirSync(join(here, "brand")).filter((n) => n.endsWith(".svg")).sort()) {
    files.set(`/assets/brand/${name}`, readFileSync(join(here, "brand", name)));
  }

  const page = renderPage({ script, style });
  files.set("/index.html", Buffer.from(page));
  const refusal = checkPage(page, files.keys());
  if (refusal) throw new Error(refusal);

  const icon = drawIcon();
  const generated = cppTable({
    files,
    scriptHashes: [scriptHash(files.get(script))],
    inlineHashes: new Map([["/index.html", []]]),
    icon,
  });

  for (const [key, bytes] of files) writeIfChanged(join(out, key), bytes);
  writeIfChanged(join(out, "icons", "dev.torvi.desktop.png"), icon);
  // The application menu's icons, at the sizes of the hicolor theme's folders (its 1024-pixel
  // one is "512x512@2").
  for (const size of [48, 64, 128, 256, 512]) {
    const folder = join(out, "icons", "hicolor", `${size}x${size}`, "apps");
    writeIfChanged(join(folder, "dev.torvi.desktop.png"), drawIcon(size));
  }
  writeIfChanged(join(out, "icons", "hicolor", "512x512@2", "apps", "dev.torvi.desktop.png"), icon);
  writeIfChanged(table, generated);
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  main().catch((error) => {
    process.stderr.write(`The interface could not be built: ${error.message}\n`);
    process.exit(1);
  });
}
