// Text fields showing one text of their owner's record: each holds what is typed, so a key renders
// the field alone, writes the text to its owner and takes up a new record its owner gives it.
import type { JSX } from "preact";

import { useLocalDraft } from "./local_draft";

interface HeldProps<T> {
  given: T;
  part: keyof T & string;
  onText: (text: string) => void;
}

export function HeldInput<T extends object>(props: HeldProps<T> &
  Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "value" | "onInput">) {
  const { given, part, onText, ...attributes } = props;
  const [held, setHeld] = useLocalDraft(given, (record) => onText(String(record[part])));
  return (
    <input {...attributes} value={String(held[part])}
      onInput={(e) => setHeld({ ...held, [part]: e.currentTarget.value })} />
  );
}

export function HeldTextArea<T extends object>(props: HeldProps<T> &
  Omit<JSX.TextareaHTMLAttributes<HTMLTextAreaElement>, "value" | "onInput">) {
  const { given, part, onText, ...attributes } = props;
  const [held, setHeld] = useLocalDraft(given, (record) => onText(String(record[part])));
  return (
    <textarea {...attributes} value={String(held[part])}
      onInput={(e) => setHeld({ ...held, [part]: e.currentTarget.value })} />
  );
}
