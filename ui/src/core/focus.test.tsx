import { afterEach, describe, expect, it, vi } from "vitest";

import { bringIntoView, firstFocusable, FocusWatch, moveFocus } from "./focus";

afterEach(() => {
  document.body.replaceChildren();
});

// Parsed in a separate document, so no markup is written into the live page.
function page(html: string): void {
  const parsed = new DOMParser().parseFromString(`<body>${html}</body>`, "text/html");
  document.body.append(...parsed.body.childNodes);
}

const byId = (id: string) => document.getElementById(id) as HTMLElement;

describe("moving focus", () => {
  it("moves only from the starting element or the page body", () => {
    page('<button id="start">Start</button><button id="elsewhere">Else</button><h2 id="heading" tabindex="-1">H</h2>');
    byId("start").focus();
    expect(moveFocus(byId("heading"), byId("start"))).toBe(true);
    expect(document.activeElement).toBe(byId("heading"));

    (document.activeElement as HTMLElement).blur();
    expect(moveFocus(byId("start"))).toBe(true);

    byId("elsewhere").focus();
    expect(moveFocus(byId("heading"), byId("start"))).toBe(false);
    expect(document.activeElement).toBe(byId("elsewhere"));
  });

  it("finds the first focusable element, skipping headings outside the tab order", () => {
    page('<div id="box"><h2 tabindex="-1">Title</h2><button disabled>Off</button><input id="field" /></div>');
    expect(firstFocusable(byId("box"))).toBe(byId("field"));
  });
});

describe("the long-operation watch", () => {
  it("sends focus to the heading when the operation removed the focused element and the user stayed", () => {
    page('<h2 id="heading" tabindex="-1">H</h2><button id="run">Run</button>');
    byId("run").focus();
    const watch = new FocusWatch(() => byId("heading"));
    byId("run").remove();
    watch.finish();
    expect(document.activeElement).toBe(byId("heading"));
  });

  it("leaves focus where the user moved it", () => {
    page('<h2 id="heading" tabindex="-1">H</h2><button id="run">Run</button><input id="other" />');
    byId("run").focus();
    const watch = new FocusWatch(() => byId("heading"));
    byId("other").focus();
    byId("run").remove();
    watch.finish();
    expect(document.activeElement).toBe(byId("other"));
  });

  it("does nothing when the element is still there", () => {
    page('<h2 id="heading" tabindex="-1">H</h2><button id="run">Run</button>');
    byId("run").focus();
    const watch = new FocusWatch(() => byId("heading"));
    watch.finish();
    expect(document.activeElement).toBe(byId("run"));
  });
});

describe("bringing into view", () => {
  // Geometry for an element inside one scrolling list inside the frame.
  function layout(target: DOMRect, list: DOMRect, frameScrolls: boolean) {
    page('<div id="frame"><div id="list"><p id="row">Row</p></div></div>');
    const set = (id: string, rect: DOMRect, overflow: string, scrollable: boolean) => {
      const element = byId(id);
      element.style.overflowY = overflow;
      element.style.overflowX = overflow;
      vi.spyOn(element, "getBoundingClientRect").mockReturnValue(rect);
      Object.defineProperty(element, "scrollHeight", { value: scrollable ? 5000 : rect.height });
      Object.defineProperty(element, "clientHeight", { value: rect.height });
      Object.defineProperty(element, "scrollWidth", { value: scrollable ? 5000 : rect.width });
      Object.defineProperty(element, "clientWidth", { value: rect.width });
      element.scrollBy = vi.fn() as never;
    };
    set("frame", new DOMRect(0, 0, 800, 600), frameScrolls ? "auto" : "visible", frameScrolls);
    set("list", list, "auto", true);
    vi.spyOn(byId("row"), "getBoundingClientRect").mockReturnValue(target);
    window.scrollBy = vi.fn() as never;
  }

  it("scrolls each scrollable ancestor so the element lies 12 px inside it", () => {
    layout(new DOMRect(40, 495, 100, 20), new DOMRect(0, 100, 400, 400), true);
    bringIntoView(byId("row"), { frame: byId("frame") });
    // The row ends at 515, the list at 500: 27 px down.
    expect(byId("list").scrollBy).toHaveBeenCalledWith({ top: 27, left: 0, behavior: "auto" });
    expect(window.scrollBy).not.toHaveBeenCalled();
  });

  it("scrolls horizontally only when asked, and the window when the frame does not scroll", () => {
    layout(new DOMRect(-30, 90, 100, 20), new DOMRect(0, 100, 400, 400), false);
    bringIntoView(byId("row"), { frame: byId("frame"), horizontal: true });
    expect(byId("list").scrollBy).toHaveBeenCalledWith({ top: -22, left: -42, behavior: "auto" });
    expect(window.scrollBy).toHaveBeenCalled();
  });

  it("leaves an element already inside the margin where it is", () => {
    layout(new DOMRect(40, 200, 100, 20), new DOMRect(0, 100, 400, 400), true);
    bringIntoView(byId("row"), { frame: byId("frame") });
    expect(byId("list").scrollBy).not.toHaveBeenCalled();
  });
});
