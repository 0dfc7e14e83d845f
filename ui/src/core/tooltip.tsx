// Tooltips drawn beside their element instead of the web view's own, which opens under the
// pointer and covers the next item of a list. An element names its tooltip in "data-tooltip";
// the page's one tooltip shows to its right (to its left where the window ends) while the
// pointer rests on it or it has keyboard focus, and goes when either leaves, on a scroll and on
// Escape. It is drawn fixed, so a scrolling or clipping sidebar does not cut it off.
import { useEffect, useState } from "preact/hooks";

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

export function BesideTooltip() {
  const [shown, setShown] = useState<Shown | null>(null);
  useEffect(() => {
    let hovered: Element | null = null;
    let focused: Element | null = null;
    const show = () => setShown(hovered ? placed(hovered) : focused ? placed(focused) : null);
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
      setShown(null);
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
    };
  }, []);
  if (!shown) return null;
  return (
    <div class="beside-tooltip" role="tooltip" data-side={shown.side}
      style={{ top: `${shown.top}px`, left: `${shown.left}px` }}>
      {shown.text}
    </div>
  );
}
