// The check every user text passes before a command carries it, and the line-end rule that
// runs before the check and before sending.

const encoder = new TextEncoder();

export interface TextRule {
  // The limit in UTF-8 bytes.
  limit: number;
  // Whether text that is only white space is refused.
  refuseBlank?: boolean;
}

export type TextProblem = "blank" | "too_long" | "control" | "unpaired_surrogate";

// CRLF, then any lone CR, becomes LF: the native readers of comments and captions refuse a
// carriage return that this page's own check would admit.
export function normaliseLineEnds(text: string): string {
  return text.replace(/\r\n/g, "\n").replace(/\r/g, "\n");
}

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

// Controls other than tab, line feed and carriage return.
const control = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;
// A high surrogate not followed by a low one, or a low one not preceded by a high one: such
// text has no UTF-8 form, and the native reader would refuse the whole command.
const unpaired = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

// Why the text cannot be sent, or null. Give it the text as it will be sent (normalised).
export function checkText(text: string, rule: TextRule): TextProblem | null {
  if (rule.refuseBlank && text.trim() === "") return "blank";
  if (unpaired.test(text)) return "unpaired_surrogate";
  if (control.test(text)) return "control";
  if (utf8Length(text) > rule.limit) return "too_long";
  return null;
}

// The normalised text when it passes, else the problem.
export function prepareText(text: string, rule: TextRule):
  { ok: true; text: string } | { ok: false; problem: TextProblem } {
  const normalised = normaliseLineEnds(text);
  const problem = checkText(normalised, rule);
  return problem ? { ok: false, problem } : { ok: true, text: normalised };
}

// What a field holds once the text it held when its post began has been sent: only what was
// typed after it stays. The sent text was trimmed, so the blanks it ended in go with it; when
// the sent part itself was edited meanwhile, the whole field stays.
export function afterPosted(now: string, posted: string): string {
  const sent = posted.trimEnd();
  if (!now.startsWith(sent)) return now;
  const rest = now.slice(sent.length);
  return rest.trim() === "" ? "" : rest;
}
