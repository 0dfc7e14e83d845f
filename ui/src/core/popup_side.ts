// Which side of its trigger a popup opens on. A popup drawn inside a scrolling region is cut off
// at that region's edges as well as the window's, so the room on each side is measured within
// the band of the window that every scrolling ancestor leaves visible.

export interface Band {
  top: number;
  bottom: number;
}

// The part of the window, top to bottom, in which the element's content is not clipped.
export function visibleBand(element: Element): Band {
  let top = 0;
  let bottom = window.innerHeight;
  for (let node = element.parentElement; node; node = node.parentElement) {
    if (getComputedStyle(node).overflowY === "visible") continue;
    const box = node.getBoundingClientRect();
    top = Math.max(top, box.top);
    bottom = Math.min(bottom, box.bottom);
  }
  return { top, bottom };
}

// Below the trigger unless the popup does not fit there (with a margin) and there is more room
// above.
export function opensAbove(trigger: Band, height: number, band: Band, margin = 8): boolean {
  const below = band.bottom - trigger.bottom;
  const above = trigger.top - band.top;
  return below < height + margin && above > below;
}
