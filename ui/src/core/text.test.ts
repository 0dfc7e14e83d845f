import { describe, expect, it } from "vitest";

import { afterPosted, checkText, normaliseLineEnds, prepareText, utf8Length, type TextProblem } from "./text";

describe("the text check", () => {
  const cases: [string, string, number, boolean, TextProblem | null][] = [
    ["exactly the limit", "a".repeat(10), 10, false, null],
    ["one byte over", "a".repeat(11), 10, false, "too_long"],
    ["a two-byte character at the limit", "é".repeat(5), 10, false, null],
    ["a four-byte character over the limit", "aaaaaaa😀", 10, false, "too_long"],
    ["tab, line feed and carriage return", "a\tb\nc\rd", 10, false, null],
    ["U+007F", "a\u007f", 10, false, "control"],
    ["U+0000", "\u0000", 10, false, "control"],
    ["U+001F", "\u001f", 10, false, "control"],
    ["U+000B", "\u000b", 10, false, "control"],
    ["blank where refused", " \t\n ", 10, true, "blank"],
    ["blank where allowed", "   ", 10, false, null],
    ["an unpaired high surrogate", "a\ud83d", 10, false, "unpaired_surrogate"],
    ["an unpaired low surrogate", "\ude00b", 10, false, "unpaired_surrogate"],
    ["a surrogate pair", "\ud83d\ude00", 10, false, null],
  ];
  it.each(cases)("%s", (_name, text, limit, refuseBlank, problem) => {
    expect(checkText(text, { limit, refuseBlank })).toBe(problem);
  });

  it("counts UTF-8 bytes, not characters", () => {
    expect(utf8Length("aé€😀")).toBe(1 + 2 + 3 + 4);
  });
});

describe("line ends", () => {
  it.each([
    ["a\r\nb", "a\nb"],
    ["a\rb", "a\nb"],
    ["a\r\r\nb\n\r", "a\n\nb\n\n"],
    ["plain", "plain"],
  ])("%j arrives as %j", (text, sent) => {
    expect(normaliseLineEnds(text)).toBe(sent);
  });

  it("are normalised before the check counts the bytes", () => {
    // Ten CRLF pairs are twenty bytes as typed and ten as sent.
    expect(prepareText("\r\n".repeat(10), { limit: 10 })).toEqual({ ok: true, text: "\n".repeat(10) });
    expect(prepareText("a\r\n\u0007", { limit: 10 })).toEqual({ ok: false, problem: "control" });
  });
});

describe("what a field keeps once its post is sent", () => {
  it.each([
    ["nothing typed after", "Ship it", "Ship it", ""],
    ["a word typed after", "Ship it", "Ship it today", " today"],
    ["the blank it ended in, then more", "Ship it ", "Ship it today", " today"],
    ["only blanks after", "Ship it", "Ship it  \n", ""],
    ["blanks before the text", "  Ship it", "  Ship it now", " now"],
    ["the sent part edited meanwhile", "Ship it", "Ship that", "Ship that"],
    ["a field emptied meanwhile", "Ship it", "", ""],
  ])("%s", (_name, posted, now, kept) => {
    expect(afterPosted(now, posted)).toBe(kept);
  });
});
