// A search field that holds the text it shows: a key renders the field alone and writes the
// text into its owner at once, and the owner renders its results once that key has been painted.
// Keys typed faster than the page paints render the results once for all of them.
import type { JSX, Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

import { useFieldBox } from "./field_box";
import { afterPaint } from "./focus";

// A search field unless told otherwise: a field whose Escape belongs to its dialog is a text field.
type InputAttributes = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "value" | "onInput" | "onSearch" | "ref">;

export interface SearchFieldProps extends InputAttributes {
  // The owner's search text: a change of it from outside (a clear, a reset) shows in the field.
  value: string;
  // Writes the text as it is typed into the owner, without a render of it.
  keep: (text: string) => void;
  // Renders the owner's results for the text it keeps.
  show: () => void;
  fieldRef?: Ref<HTMLInputElement> | undefined;
  // Its box takes the field's height in the frame that shows it, not at once (core/field_box.ts):
  // for a field nothing measures as it shows.
  boxInItsFrame?: boolean;
}

export function SearchField(props: SearchFieldProps) {
  const { value, keep, show, fieldRef, boxInItsFrame, ...attributes } = props;
  const [, rendered] = useState(0);
  const shown = useRef(value);
  // The text the owner holds as far as the field knows. Each render of the owner gives new props:
  // a text other than this one is the owner's own (a clear, a reset) and is taken up, while the
  // field's own renders see the props of the owner's last render.
  const known = useRef(value);
  const given = useRef(props);
  const waiting = useRef(false);
  const latest = useRef(show);
  latest.current = show;
  const alive = useRef(true);
  const box = useFieldBox<HTMLSpanElement>(boxInItsFrame);
  useEffect(() => () => {
    alive.current = false;
  }, []);
  if (props !== given.current) {
    given.current = props;
    if (value !== known.current) {
      known.current = value;
      shown.current = value;
    }
  }
  const type = (text: string) => {
    shown.current = text;
    known.current = text;
    keep(text);
    rendered((n) => n + 1);
    if (waiting.current) return;
    waiting.current = true;
    afterPaint(() => {
      waiting.current = false;
      if (alive.current) latest.current();
    });
  };
  return (
    <span class="field-box" ref={box}>
      <input type="search" {...attributes} ref={fieldRef ?? null} value={shown.current}
        onInput={(event) => type(event.currentTarget.value)} />
    </span>
  );
}
