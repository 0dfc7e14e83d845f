// Drafts by key for the life of the page, with listeners per key: a screen rebuilt under the
// same key finds its draft where it was left, and every instance of that key hears a change.
export class KeyedDrafts<T extends object> {
  private readonly drafts = new Map<string, T>();
  private readonly listeners = new Map<string, Set<() => void>>();

  constructor(private readonly fresh: () => T) {}

  get(key: string): T {
    let draft = this.drafts.get(key);
    if (!draft) {
      draft = this.fresh();
      this.drafts.set(key, draft);
    }
    return draft;
  }

  update(key: string, change: Partial<T>): void {
    this.drafts.set(key, { ...this.get(key), ...change });
    for (const listener of [...(this.listeners.get(key) ?? [])]) listener();
  }

  // A change that only the component showing it needs (a text as it is typed): no one hears it.
  keep(key: string, change: Partial<T>): void {
    this.drafts.set(key, { ...this.get(key), ...change });
  }

  subscribe(key: string, listener: () => void): () => void {
    const set = this.listeners.get(key) ?? new Set();
    set.add(listener);
    this.listeners.set(key, set);
    return () => set.delete(listener);
  }
}
