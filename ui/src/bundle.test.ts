// What the built interface must never hold: words that name another desktop system in its
// texts, and markup written from strings anywhere in its sources.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

import * as build from "../build.mjs";
import { newTaskTexts } from "./frame/new_task";
import { releaseTexts } from "./releases/texts";
import { repositoryTexts } from "./repositories/texts";
import { panelTexts } from "./review/texts";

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

describe("the first screen's scripts", () => {
  type Built = { files: Map<string, Buffer>; script: string; style: string; preloads: string[] };
  // The chunks a script imports as it starts, by key: esbuild writes `from"./chunk-….js"`.
  const staticImports = (text: string) =>
    [...text.matchAll(/\bfrom\s*"\.\/([^"]+\.js)"/g)].map((match) => `/assets/${match[1]}`);

  it("are the bundle and the chunks it imports, each named by the page for preloading", async () => {
    const built = build.bundleFiles(await build.bundleInterface()) as Built;
    const page = build.renderPage(built) as string;
    expect(build.checkPage(page, [...built.files.keys(), "/fonts.css", "/assets/brand/favicon-dark.svg"])).toBeNull();
    const reached = new Set<string>();
    const visit = (key: string) => {
      for (const imported of staticImports(built.files.get(key)!.toString())) {
        expect(built.files.has(imported)).toBe(true);
        if (!reached.has(imported)) {
          reached.add(imported);
          visit(imported);
        }
      }
    };
    visit(built.script);
    expect(reached.size).toBeGreaterThan(0);
    expect(new Set(built.preloads)).toEqual(reached);
    for (const chunk of built.preloads) {
      expect(page).toContain(`<link rel="modulepreload" crossorigin="anonymous" href="${chunk}" />`);
    }
  });

  it("hold none of the screens that no first screen shows, which another chunk holds", async () => {
    const built = build.bundleFiles(await build.bundleInterface()) as Built;
    const first = [built.script, ...built.preloads].map((key) => built.files.get(key)!.toString()).join("\n");
    const all = [...built.files.values()].map((bytes) => bytes.toString()).join("\n");
    const later = [newTaskTexts.savedHelp, releaseTexts.cannotRead, repositoryTexts.intro, panelTexts.unauthorized];
    for (const text of later) {
      const written = JSON.stringify(text).slice(1, -1);
      expect(all).toContain(written);
      expect(first).not.toContain(written);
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
