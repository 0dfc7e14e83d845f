// Every text field any test renders is laid out alone (`contain: strict` from the style sheets,
// nothing loosening it), and one with a placeholder sits in a box whose size and layout are
// contained (core/field_box.ts): a field a new screen adds is checked without anyone listing it.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, expect } from "vitest";

// The style sheets' texts, by name.
function sheets(): [string, string][] {
  const folder = join(import.meta.dirname, "../styles");
  return readdirSync(folder).filter((name) => name.endsWith(".css"))
    .map((name) => [name, readFileSync(join(folder, name), "utf8")]);
}

interface StyleRule {
  selector: string;
  contain: string;
  sheet: string;
}

// The rules of the interface's style sheets that set `contain`, inside @media blocks too.
function containRules(): StyleRule[] {
  const rules: StyleRule[] = [];
  for (const [sheet, source] of sheets()) {
    const text = source.replace(/\/\*[\s\S]*?\*\//g, "");
    const walk = (from: number, to: number) => {
      let start = from;
      for (let i = from; i < to; i += 1) {
        if (text[i] !== "{") continue;
        let depth = 1;
        let end = i + 1;
        for (; end < to && depth > 0; end += 1) {
          if (text[end] === "{") depth += 1;
          if (text[end] === "}") depth -= 1;
        }
        const prelude = text.slice(start, i).trim();
        if (prelude.startsWith("@")) {
          walk(i + 1, end - 1);
        } else {
          const contain = /(?:^|[;{\s])contain\s*:\s*([^;}]+)/.exec(text.slice(i + 1, end - 1));
          if (contain) rules.push({ selector: prelude, contain: contain[1]!.trim(), sheet });
        }
        start = end;
        i = end - 1;
      }
    };
    walk(0, text.length);
  }
  return rules;
}

const notText = new Set(["checkbox", "radio", "file", "hidden", "button", "submit", "reset", "image", "range", "color"]);

// The selector's parts that can match an element (a pseudo-element's cannot).
const elementSelectors = (selector: string) =>
  selector.split(",").map((part) => part.trim()).filter((part) => !part.includes("::"));

// Why the text field is not laid out alone; nothing when it is.
function uncontained(field: HTMLInputElement | HTMLTextAreaElement, rules: readonly StyleRule[]): string[] {
  if (field instanceof HTMLInputElement && notText.has(field.type)) return [];
  const matching = rules.filter((rule) => elementSelectors(rule.selector).some((part) => field.matches(part)));
  const name = [field.tagName.toLowerCase(), ...["type", "class", "name", "aria-label", "placeholder"]
    .filter((attribute) => field.hasAttribute(attribute)).map((attribute) => `${attribute}="${field.getAttribute(attribute)}"`)].join(" ");
  const problems: string[] = [];
  if (!matching.some((rule) => rule.contain === "strict")) problems.push(`${name}: no rule lays it out alone`);
  for (const rule of matching.filter((r) => r.contain !== "strict"))
    problems.push(`${name}: ${rule.sheet} "${rule.selector}" sets contain: ${rule.contain}`);
  if (field.style.contain) problems.push(`${name}: its own style sets contain: ${field.style.contain}`);
  // Its placeholder's hiding at the first key is laid out from the nearest such box around it.
  const box = field.parentElement;
  const boxed = (contain: string) => contain === "strict" || (/\bsize\b/.test(contain) && /\blayout\b/.test(contain));
  if (field.placeholder !== "" && !(box && rules.some((rule) => boxed(rule.contain) &&
    elementSelectors(rule.selector).some((part) => box.matches(part)))))
    problems.push(`${name}: its placeholder is not in a box laid out alone`);
  return problems;
}

let rules: StyleRule[] | undefined;
let problems: string[] = [];

// Each field is checked once it is in the page, among its ancestors: the test's own cleanup
// empties the page before the hooks of this file run.
const observer = new MutationObserver((records) => {
  rules ??= containRules();
  for (const record of records)
    for (const node of record.addedNodes) {
      if (!(node instanceof Element) || !node.isConnected) continue;
      const fields = node.matches("input, textarea") ? [node] : [...node.querySelectorAll("input, textarea")];
      for (const field of fields) problems.push(...uncontained(field as HTMLInputElement | HTMLTextAreaElement, rules));
    }
});

beforeEach(() => {
  problems = [];
  observer.observe(document, { childList: true, subtree: true });
});

afterEach(() => {
  observer.takeRecords();
  observer.disconnect();
  rules ??= containRules();
  expect(rules.some((rule) => rule.contain === "strict")).toBe(true);
  expect([...new Set(problems)]).toEqual([]);
});
