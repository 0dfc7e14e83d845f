// The focus conventions every screen shares.

// Headings and the task title take focus without being in the tab order.
export const focusableHeading = { tabIndex: -1 } as const;

// Focus moves only while it is on the element that started the action or on the page body;
// focus the user placed elsewhere is never taken away. True when it moved.
export function moveFocus(target: HTMLElement | null | undefined, starter?: Element | null): boolean {
  if (!target || !target.isConnected) return false;
  const active = document.activeElement;
  const onBody = active === null || active === document.body || active === document.documentElement;
  if (!onBody && !(starter && active === starter)) return false;
  target.focus({ preventScroll: false });
  return document.activeElement === target;
}

// A long operation's watch: it remembers the focused element when the operation starts and
// whether the user moves focus meanwhile; at the end, when the result removed that element and
// the user did not move, focus goes to the screen's heading.
export class FocusWatch {
  private readonly start: Element | null;
  private moved = false;
  private readonly onFocus = (event: FocusEvent) => {
    if (event.target !== this.start) this.moved = true;
  };

  constructor(private readonly heading: () => HTMLElement | null) {
    this.start = document.activeElement;
    document.addEventListener("focusin", this.onFocus, true);
  }

  // Ends the watch; call after the result was rendered.
  finish(): void {
    document.removeEventListener("focusin", this.onFocus, true);
    if (this.moved || !this.start || this.start.isConnected) return;
    this.heading()?.focus();
  }
}

const margin = 12;

function scrolls(element: Element, horizontal: boolean): boolean {
  const style = getComputedStyle(element);
  const overflow = horizontal ? style.overflowX : style.overflowY;
  const scrollable = overflow === "auto" || overflow === "scroll" || overflow === "overlay";
  return scrollable && (horizontal
    ? element.scrollWidth > element.clientWidth
    : element.scrollHeight > element.clientHeight);
}

// How far to scroll so that [start, end] lies at least the margin inside [low, high].
function shift(start: number, end: number, low: number, high: number): number {
  if (start < low + margin) return start - (low + margin);
  if (end > high - margin) return Math.min(end - (high - margin), start - (low + margin));
  return 0;
}

// Scrolls every scrollable ancestor up to the frame so the element lies at least 12 px inside
// its edges (horizontally too when asked); when the frame itself does not scroll, the window.
export function bringIntoView(element: Element, options: { horizontal?: boolean; frame?: Element | null } = {}): void {
  const horizontal = options.horizontal ?? false;
  const frame = options.frame ?? null;
  const behavior: ScrollBehavior = "auto";
  let frameScrolled = false;
  for (let ancestor = element.parentElement; ancestor; ancestor = ancestor.parentElement) {
    const vertical = scrolls(ancestor, false);
    const sideways = horizontal && scrolls(ancestor, true);
    if (vertical || sideways) {
      const box = ancestor.getBoundingClientRect();
      const target = element.getBoundingClientRect();
      const top = vertical ? shift(target.top, target.bottom, box.top, box.bottom) : 0;
      const left = sideways ? shift(target.left, target.right, box.left, box.right) : 0;
      if (top !== 0 || left !== 0) ancestor.scrollBy({ top, left, behavior });
      if (ancestor === frame) frameScrolled = true;
    }
    if (ancestor === frame) break;
  }
  if (frameScrolled) return;
  const target = element.getBoundingClientRect();
  const top = shift(target.top, target.bottom, 0, window.innerHeight);
  const left = horizontal ? shift(target.left, target.right, 0, window.innerWidth) : 0;
  if (top !== 0 || left !== 0) window.scrollBy({ top, left, behavior });
}

// The elements a Tab can reach inside a container, in document order.
const focusableSelector = [
  "a[href]", "button:not([disabled])", "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])", "textarea:not([disabled])", "summary", "[tabindex]",
].join(",");

export function firstFocusable(container: Element): HTMLElement | null {
  for (const element of container.querySelectorAll<HTMLElement>(focusableSelector)) {
    if (element.tabIndex >= 0 && !element.hidden && !element.closest("[hidden],[inert]")) return element;
  }
  return null;
}

// Focus is on no element of the page.
export function focusIsNowhere(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
}

// Runs the callback on the next frame (at once after this task where frames are not drawn).
export function nextFrame(callback: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => callback());
  else queueMicrotask(callback);
}

// Runs the action once the frame that shows the current change has been painted.
export function afterPaint(action: () => void): void {
  nextFrame(() => nextFrame(action));
}

// Runs the action after that, once the frame after it has been drawn: for work that frame does
// not show, so that it shares the processor neither with that frame's paint nor with its
// presenting.
export function afterShown(action: () => void): void {
  afterPaint(() => setTimeout(action, 0));
}

// Runs the action now, or, while a dialog plays its closing, once it has closed: until then the
// modal dialog keeps the rest of the page inert and a focus there would be lost.
export function afterClosingDialog(action: () => void): void {
  const closing = document.querySelector<HTMLDialogElement>("dialog[open][data-closing]");
  if (!closing) {
    action();
    return;
  }
  closing.addEventListener("close", () => action(), { once: true });
}

