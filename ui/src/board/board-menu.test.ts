import { describe, expect, it } from "vitest";

import { menuPlacement } from "./board_model";

describe("the action menu's placement", () => {
  const window = { width: 1200, height: 800 };
  it.each([
    ["in the middle: left at the trigger's right minus 216, 5 px below", { right: 600, bottom: 300 }, { left: 384, top: 305 }],
    ["near the left edge: at least 12 px inside", { right: 100, bottom: 300 }, { left: 12, top: 305 }],
    ["near the right edge: no further right than the width minus 228", { right: 1190, bottom: 300 }, { left: 972, top: 305 }],
    ["near the bottom: no lower than the height minus 326", { right: 600, bottom: 790 }, { left: 384, top: 474 }],
    ["near the top: at least 12 px inside", { right: 600, bottom: -20 }, { left: 384, top: 12 }],
  ])("%s", (_name, trigger, expected) => {
    expect(menuPlacement(trigger, window)).toEqual(expected);
  });

  it("stays 12 px inside a window too small for the menu", () => {
    expect(menuPlacement({ right: 200, bottom: 100 }, { width: 200, height: 300 })).toEqual({ left: 12, top: 12 });
  });
});
