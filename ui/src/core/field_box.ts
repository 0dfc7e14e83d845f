// The box a text field sits in, laid out alone at the field's own height. Hiding or showing a
// field's placeholder (its first key, and emptying it) changes the field's own box, and the engine
// lays that out from the nearest box around the field whose size and layout are contained: without
// one, from the frame, whose repaint took 10–30 ms at the first key where a key takes 5 (the
// field's own containment holds only for what is inside it). The box takes the field's height
// from the field, so no field's height is written twice, and follows it as the field grows or its
// grip resizes it.
import { useRef } from "preact/hooks";

// The ref to put on the box, an element whose first child is the field; it holds while the box is
// in the page, however often its owner renders. The box takes the field's height at once, for
// an owner that measures the field as it shows; `inItsFrame` leaves that to the observer's first
// report, which comes before the frame paints: a measure at once lays out the whole page inside
// the render that adds the box, and then the frame lays it out again.
export function useFieldBox<T extends HTMLElement>(inItsFrame = false): (box: T | null) => void {
  const observer = useRef<ResizeObserver | null>(null);
  const attach = useRef((box: T | null) => {
    observer.current?.disconnect();
    observer.current = null;
    const field = box?.firstElementChild;
    if (!box || !(field instanceof HTMLElement) || typeof ResizeObserver !== "function") return;
    const follow = () => {
      const height = `${field.offsetHeight}px`;
      if (box.style.height !== height) box.style.height = height;
    };
    if (!inItsFrame) follow();
    observer.current = new ResizeObserver(follow);
    observer.current.observe(field, { box: "border-box" });
  });
  return attach.current;
}
