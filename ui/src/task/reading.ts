// Where the reader of a task's discussion was: the frame keeps one record per task key for the
// profile, at most 100 of them, the oldest dropped when a 101st is stored.

export interface ReadingRecord {
  top: number;
  atEnd: boolean;
  // The first card whose bottom lies below the list's top edge, and its distance from that edge.
  anchor: string | null;
  offset: number;
  known: string[];
  unseen: string[];
  // Cards whose delivery block is open.
  disclosures: string[];
}

export const readingLimit = 100;
// A reader this close to the bottom is at the end.
export const endSlack = 32;

export const emptyReading = (): ReadingRecord => ({
  top: 0, atEnd: true, anchor: null, offset: 0, known: [], unseen: [], disclosures: [],
});

export class ReadingStore {
  private readonly records = new Map<string, ReadingRecord>();

  get(key: string): ReadingRecord | undefined {
    return this.records.get(key);
  }

  has(key: string): boolean {
    return this.records.has(key);
  }

  // Stores the record; a new key beyond the limit drops the oldest one.
  set(key: string, record: ReadingRecord): void {
    if (!this.records.has(key) && this.records.size >= readingLimit) {
      const oldest = this.records.keys().next().value;
      if (oldest !== undefined) this.records.delete(oldest);
    }
    this.records.set(key, record);
  }

  update(key: string, change: Partial<ReadingRecord>): ReadingRecord {
    const next = { ...(this.records.get(key) ?? emptyReading()), ...change };
    this.set(key, next);
    return next;
  }

  get size(): number {
    return this.records.size;
  }

  keys(): string[] {
    return [...this.records.keys()];
  }

  clear(): void {
    this.records.clear();
  }
}

// Ids not yet known join `known` and `unseen`; the new ones are returned with the record.
export function noteArrivals(record: ReadingRecord, ids: readonly string[]): { record: ReadingRecord; arrived: string[] } {
  const known = new Set(record.known);
  const arrived = ids.filter((id) => !known.has(id));
  if (arrived.length === 0) return { record, arrived };
  return {
    record: { ...record, known: [...record.known, ...arrived], unseen: [...record.unseen, ...arrived] },
    arrived,
  };
}

export function unseenText(count: number): string {
  return `${count} new ${count === 1 ? "comment" : "comments"}`;
}

// Whether arriving cards play their animation: shown and online now and at the previous
// render, and at most three at once.
export function playsArrival(arrived: number, now: { visible: boolean; online: boolean },
                             before: { visible: boolean; online: boolean } | null): boolean {
  return arrived > 0 && arrived <= 3 && !!before && before.visible && before.online && now.visible && now.online;
}
