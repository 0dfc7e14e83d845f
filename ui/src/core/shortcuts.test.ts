import { describe, expect, it } from "vitest";

import { isShortcut, shortcutAnnouncement, shortcutHint, type ShortcutEvent } from "./shortcuts";

const press = (key: string, held: Partial<ShortcutEvent> = {}): ShortcutEvent =>
  ({ key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...held });

describe("shortcuts", () => {
  it.each([
    ["Ctrl+N", press("n", { ctrlKey: true }), true],
    ["Ctrl+Shift+N", press("N", { ctrlKey: true, shiftKey: true }), false],
    ["Meta+N", press("n", { metaKey: true }), false],
    ["Ctrl+Meta+N", press("n", { ctrlKey: true, metaKey: true }), false],
    ["N alone", press("n"), false],
    ["Ctrl+Enter for Enter", press("Enter", { ctrlKey: true }), true],
  ])("%s", (_name, event, bound) => {
    expect(isShortcut(event, event.key === "Enter" ? "Enter" : "n")).toBe(bound);
  });

  it("are announced as Control and shown as Ctrl", () => {
    expect(shortcutAnnouncement("n")).toBe("Control+N");
    expect(shortcutHint("Enter")).toBe("Ctrl+Enter");
  });
});
