// What the built interface must never hold: words that name another desktop system in its
// texts, and markup written from strings anywhere in its sources.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

import * as build from "../build.mjs";

function sources(directory: string): string[] {
  return readdirSync(directory).flatMap((name) => {
    const path = join(directory, name);
    return statSync(path).isDirectory() ? sources(path) : [path];
  });
}

describe("the built bundle", () => {
  it("names no other system's words", async () => {
    const result = await build.bundleInterface() as { outputFiles: { path: string; text: string }[] };
    const text = result.outputFiles.map((file) => file.text).join("\n");
    expect(text.length).toBeGreaterThan(1000);
    for (const word of [/\bMac\b/, /macOS/i, /Keychain/i, /⌘/, /Command\+/]) {
      expect(text).not.toMatch(word);
    }
  });
});

describe("the sources", () => {
  it("insert no markup from strings", () => {
    const forbidden = /dangerouslySetInnerHTML|\binnerHTML\b|\bouterHTML\b|insertAdjacentHTML|setHTMLUnsafe/;
    const hits = sources(join(__dirname)).filter((path) => path !== __filename)
      .filter((path) => forbidden.test(readFileSync(path, "utf8")));
    expect(hits).toEqual([]);
  });
});
