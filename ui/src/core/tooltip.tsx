// Tooltips drawn beside their element instead of the web view's own, which opens under the
// pointer and covers the next item of a list. An element names its tooltip in "data-tooltip";
// the page's one tooltip shows to its right (to its left where the window ends) while the
// pointer rests on it or it has keyboard focus, and goes when either leaves, on a scroll and on
// Escape. It is drawn fixed, so a scrolling or clipping sidebar does not cut it off.
import { useEffect } from "preact/hooks";

const gap = 8;

interface Shown {
  text: string;
  left: number;
  top: number;
  side: "right" | "left";
}

function placed(element: Element): Shown | null {
  const text = element.getAttribute("data-tooltip") ?? "";
  if (text === "") return null;
  const box = element.getBoundingClientRect();
  const top = box.top + box.height / 2;
  // Half the window is room enough for any label a tooltip holds.
  if (box.right < window.innerWidth / 2) return { text, left: box.right + gap, top, side: "right" };
  return { text, left: box.left - gap, top, side: "left" };
}

const owner = (target: EventTarget | null) =>
  target instanceof Element ? target.closest("[data-tooltip]") : null;

// One element of the page's body, outside the frame and its layout, shown and placed directly:
// nothing of the frame is drawn again while the pointer moves.
export function BesideTooltip() {
  useEffect(() => {
    const tip = document.createElement("div");
    tip.className = "beside-tooltip";
    tip.setAttribute("role", "tooltip");
    tip.hidden = true;
    document.body.append(tip);
    let hovered: Element | null = null;
    let focused: Element | null = null;
    const show = () => {
      const shown = hovered ? placed(hovered) : focused ? placed(focused) : null;
      if (!shown) {
        tip.hidden = true;
        return;
      }
      tip.textContent = shown.text;
      tip.dataset.side = shown.side;
      tip.style.top = `${shown.top}px`;
      tip.style.left = `${shown.left}px`;
      tip.hidden = false;
    };
    const over = (event: PointerEvent) => {
      const next = owner(event.target);
      if (next === hovered) return;
      hovered = next;
      show();
    };
    const leave = (event: PointerEvent) => {
      if (hovered && !hovered.contains(event.relatedTarget as Node | null)) {
        hovered = null;
        show();
      }
    };
    const focusIn = (event: FocusEvent) => {
      const element = owner(event.target);
      focused = element && element.matches(":focus-visible") ? element : null;
      show();
    };
    const focusOut = () => {
      focused = null;
      show();
    };
    const hide = () => {
      hovered = null;
      focused = null;
      show();
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") hide();
    };
    const listeners: [string, EventListener][] = [
      ["pointerover", over as EventListener], ["pointerout", leave as EventListener],
      ["focusin", focusIn as EventListener], ["focusout", focusOut], ["scroll", hide], ["pointerdown", hide],
      ["keydown", key as EventListener],
    ];
    for (const [name, listener] of listeners) document.addEventListener(name, listener, true);
    return () => {
      for (const [name, listener] of listeners) document.removeEventListener(name, listener, true);
      tip.remove();
    };
  }, []);
  return null;
}
