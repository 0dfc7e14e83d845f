// Whether the text is anywhere in the page: its text, an attribute or a field's value.
export function pageHolds(text: string): boolean {
  if (document.body.textContent?.includes(text)) return true;
  return [...document.querySelectorAll("*")].some((element) =>
    [...element.attributes].some((attribute) => attribute.value.includes(text)) ||
    (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement) && element.value.includes(text));
}
