// The modal dialog drawn above the rest of the page, followed as dialogs open and close. A
// notice raised while one is open is drawn inside it (`noticeHost`): outside, it would lie under
// the dialog's backdrop, and the modal dialog keeps it from being clicked.
import { useEffect, useState } from "preact/hooks";

// Open and not closing, in the order they opened: the last is drawn on top.
function openDialogs(known: HTMLDialogElement[]): HTMLDialogElement[] {
  const open = [...document.querySelectorAll<HTMLDialogElement>("dialog[open]:not([data-closing])")];
  const stay = known.filter((dialog) => open.includes(dialog));
  return [...stay, ...open.filter((dialog) => !stay.includes(dialog))];
}

export function useTopDialog(): HTMLDialogElement | null {
  const [top, setTop] = useState<HTMLDialogElement | null>(null);
  useEffect(() => {
    let order: HTMLDialogElement[] = [];
    const look = () => {
      order = openDialogs(order);
      setTop(order.at(-1) ?? null);
    };
    look();
    const observer = new MutationObserver(look);
    observer.observe(document.documentElement, {
      subtree: true, childList: true, attributes: true, attributeFilter: ["open", "data-closing"],
    });
    return () => observer.disconnect();
  }, []);
  return top;
}
