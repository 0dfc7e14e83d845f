import { describe, expect, it } from "vitest";

import { opensAbove } from "./popup_side";

describe("the side a popup opens on", () => {
  const band = { top: 100, bottom: 700 };
  it.each([
    ["room below", { top: 200, bottom: 230 }, 300, false],
    ["exactly room below with the margin", { top: 200, bottom: 392 }, 300, false],
    ["no room below, more above", { top: 600, bottom: 630 }, 300, true],
    ["no room on either side, more below", { top: 300, bottom: 330 }, 500, false],
    ["no room on either side, more above", { top: 450, bottom: 480 }, 500, true],
  ])("%s", (_name, trigger, height, above) => {
    expect(opensAbove(trigger, height, band)).toBe(above);
  });
});
