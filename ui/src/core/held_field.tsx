// Text fields showing one text of their owner's record: each holds what is typed, so a key renders
// the field alone, writes the text to its owner and takes up a new record its owner gives it.
import type { JSX } from "preact";

import { useFieldBox } from "./field_box";
import { useLocalDraft } from "./local_draft";

interface HeldProps<T> {
  given: T;
  part: keyof T & string;
  onText: (text: string) => void;
}

// The part's text as held, and the change a key makes to it.
function useHeldText<T extends object>({ given, part, onText }: HeldProps<T>): [string, (text: string) => void] {
  const [held, setHeld] = useLocalDraft(given, (record) => onText(String(record[part])));
  return [String(held[part]), (text) => setHeld({ ...held, [part]: text })];
}

export function HeldInput<T extends object>(props: HeldProps<T> &
  Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "value" | "onInput">) {
  const { given, part, onText, ...attributes } = props;
  const [text, type] = useHeldText({ given, part, onText });
  const box = useFieldBox<HTMLSpanElement>();
  return (
    <span class="field-box" ref={box}>
      <input {...attributes} value={text} onInput={(e) => type(e.currentTarget.value)} />
    </span>
  );
}

export function HeldTextArea<T extends object>(props: HeldProps<T> &
  Omit<JSX.TextareaHTMLAttributes<HTMLTextAreaElement>, "value" | "onInput">) {
  const { given, part, onText, ...attributes } = props;
  const [text, type] = useHeldText({ given, part, onText });
  const box = useFieldBox<HTMLSpanElement>();
  return (
    <span class="field-box" ref={box}>
      <textarea {...attributes} value={text} onInput={(e) => type(e.currentTarget.value)} />
    </span>
  );
}
