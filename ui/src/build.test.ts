import { inflateSync } from "node:zlib";
import { describe, expect, it } from "vitest";

import * as build from "../build.mjs";
import { firstFaces } from "./core/first_faces";

const written = ["/assets/index-A.js", "/assets/index-A.css", "/fonts.css", "/assets/brand/favicon-dark.svg"];
const page = build.renderPage({ script: "/assets/index-A.js", style: "/assets/index-A.css" }) as string;

describe("the page check", () => {
  it("accepts the built page", () => {
    expect(build.checkPage(page, written)).toBeNull();
  });

  const refused: [string, string, string][] = [
    ["an inline script", "<script>alert(1)</script>", "The page holds an inline script."],
    ["a module script with a body", '<script type="module" src="/assets/index-A.js">x()</script>',
      "The page holds an inline script."],
    ["an unclosed script", "<script src=\"/assets/index-A.js\">", "The page holds an unclosed script element."],
    ["a style element", "<style>body{}</style>", "The page holds an inline style element."],
    ["a style attribute", '<div style="color:red"></div>', "The page holds an inline style attribute."],
    ["an event handler attribute", '<img onerror="x()" src="/fonts.css">', "The page holds an inline event handler."],
    ["a nonce", '<meta name="csp-nonce" content="{{nonce}}">', "The page holds a nonce."],
    ["a file it did not write", '<link rel="stylesheet" href="/assets/other.css">',
      "The page names /assets/other.css, which the build did not write."],
    ["another origin", '<script type="module" src="https://example.test/x.js"></script>',
      "The page names https://example.test/x.js, which is not on the asset origin."],
  ];
  it.each(refused)("refuses %s", (_name, fragment, reason) => {
    expect(build.checkPage(page.replace("</body>", `${fragment}</body>`), written)).toBe(reason);
  });
});

describe("the font sheet", () => {
  it("has no face that the page's first render does not wait for", () => {
    const faces = (build.fontFaces as { family: string; weight: number }[])
      .map((face) => `${face.weight} 16px "${face.family}"`);
    expect(firstFaces).toEqual(faces);
  });
});

describe("the generated table", () => {
  const files = () => new Map<string, Buffer>([
    ["/index.html", Buffer.from(page)],
    ["/b.js", Buffer.from("\u0000\"?\\9\n")],
    ["/a.css", Buffer.from("body{}")],
  ]);
  const table = () => build.cppTable({
    files: files(),
    scriptHashes: ["'sha256-x'"],
    inlineHashes: new Map([["/index.html", []]]),
    icon: Buffer.from([0x89, 0x50]),
  }) as string;

  it("is the same text for the same sources, with its keys sorted", () => {
    const text = table();
    expect(table()).toBe(text);
    const keys = [...text.matchAll(/^ {4}\{"(\/[^"]+)", \{stored_/gm)].map((m) => m[1]);
    expect(keys).toEqual(["/a.css", "/b.js", "/index.html"]);
  });

  it("writes bytes as literal chunks that read back exactly", () => {
    const bytes = Buffer.from([0, 7, 0x22, 0x3f, 0x5c, 0x31, 0x32, 0x7f, 0x80, 0xff, 0x41]);
    const literal = build.cppLiteral(bytes) as string;
    // Decode the C++ literal the way the compiler does: printable characters and 3-digit octal.
    const decoded: number[] = [];
    const body = literal.replace(/"\s*"/g, "").slice(1, -1);
    for (let i = 0; i < body.length; ++i) {
      if (body[i] === "\\") {
        decoded.push(parseInt(body.slice(i + 1, i + 4), 8));
        i += 3;
      } else {
        decoded.push(body.charCodeAt(i));
      }
    }
    expect(Buffer.from(decoded).equals(bytes)).toBe(true);
  });
});

describe("the script hash", () => {
  it("is the padded standard Base64 of the SHA-256 digest", () => {
    // SHA-256 of "abc" is ba7816bf...; its Base64 form ends in "=".
    expect(build.scriptHash(Buffer.from("abc"))).toBe("'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  });
});

describe("the window icon", () => {
  it("is a 1024 x 1024 8-bit RGBA PNG, transparent at its corners and opaque at its centre", () => {
    const png = build.drawIcon() as Buffer;
    expect(png.subarray(0, 8).toString("hex")).toBe("89504e470d0a1a0a");
    expect(png.readUInt32BE(16)).toBe(1024);
    expect(png.readUInt32BE(20)).toBe(1024);
    expect([png[24], png[25]]).toEqual([8, 6]);
    const idat = png.indexOf("IDAT");
    const raw = inflateSync(png.subarray(idat + 4, idat + 4 + png.readUInt32BE(idat - 4)));
    const pixel = (x: number, y: number) => {
      const at = y * (1024 * 4 + 1) + 1 + x * 4;
      return [...raw.subarray(at, at + 4)];
    };
    expect(raw.length).toBe(1024 * (1024 * 4 + 1));
    expect(pixel(0, 0)[3]).toBe(0);
    expect(pixel(512, 512)).toEqual([0x29, 0x2c, 0x32, 255]);
    expect(pixel(200, 200)).toEqual([0xed, 0xf0, 0xf5, 255]);
    expect(pixel(850, 850)).toEqual([0x8d, 0xaa, 0xfb, 255]);
  });
});
