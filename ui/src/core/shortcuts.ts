// Keyboard shortcuts: bound to Ctrl only (Meta is the desktop's own key here and never bound by
// the page), announced to assistive technology as "Control+…" and shown as "Ctrl+…".

export interface ShortcutEvent {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

// True for Ctrl and the key (letters compared without case), with no other modifier.
export function isShortcut(event: ShortcutEvent, key: string): boolean {
  return event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey &&
    event.key.toLowerCase() === key.toLowerCase();
}

const display = (key: string) => (key.length === 1 ? key.toUpperCase() : key);

// The value of aria-keyshortcuts.
export function shortcutAnnouncement(key: string): string {
  return `Control+${display(key)}`;
}

// The text a control shows beside its name.
export function shortcutHint(key: string): string {
  return `Ctrl+${display(key)}`;
}
