// The session picker's pure rules: reading an inventory, the session key, merging both clients'
// lists, their order and search, the row titles and states, and keyboard moves. Pure; any thread.
import { clientName, pickerTexts as t } from "./texts";

export const providers = ["claude_code", "codex"] as const;
export type SessionProvider = (typeof providers)[number];

export interface Session {
  session_id: string;
  name: string | null;
  workspace: string;
  live: boolean;
  updated_at: number;
  status: string;
}

export interface Inventory {
  sessions: Session[];
  supported: boolean;
  truncated: boolean;
  note: string;
}

export interface Listed extends Session {
  provider: string;
  key: string;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

function sessionOf(raw: unknown): Session | null {
  if (raw === null || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  return {
    session_id: text(r.session_id),
    name: typeof r.name === "string" ? r.name : null,
    workspace: text(r.workspace),
    live: r.live === true,
    updated_at: typeof r.updated_at === "number" && Number.isFinite(r.updated_at) ? r.updated_at : 0,
    status: text(r.status),
  };
}

export function inventoryOf(raw: unknown): Inventory {
  const r = raw !== null && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  return {
    sessions: Array.isArray(r.sessions) ? r.sessions.map(sessionOf).filter((s): s is Session => s !== null) : [],
    supported: r.supported !== false,
    truncated: r.truncated === true,
    note: text(r.note),
  };
}

export const sessionKey = (provider: string, session: Pick<Session, "session_id" | "workspace">) =>
  JSON.stringify([provider, session.session_id, session.workspace]);

export const providerName = (provider: string) => clientName(provider === "codex" ? "codex" : "claude");

export function listing(inventories: Partial<Record<SessionProvider, Inventory | null>>, search: string): Listed[] {
  const seen = new Set<string>();
  const rows: Listed[] = [];
  for (const provider of providers) {
    const inventory = inventories[provider];
    if (!inventory || !inventory.supported) continue;
    for (const session of inventory.sessions) {
      const key = sessionKey(provider, session);
      if (seen.has(key)) continue;
      seen.add(key);
      rows.push({ ...session, provider, key });
    }
  }
  rows.sort((a, b) => Number(b.live) - Number(a.live) || b.updated_at - a.updated_at ||
    (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  const needle = search.trim().toLowerCase();
  if (needle === "") return rows;
  return rows.filter((row) => [row.name ?? "", row.workspace, row.session_id, providerName(row.provider)]
    .some((field) => field.toLowerCase().includes(needle)));
}

export const selectable = (row: Listed) => row.session_id.trim() !== "";

export function rowTitle(row: Session): string {
  const name = row.name?.trim();
  if (name) return name;
  const last = row.workspace.replace(/\/+$/, "").split("/").pop();
  return last ? last : t.untitled;
}

export function rowState(row: Session): string {
  const word = ["busy", "idle", "recent"].includes(row.status) ? row.status : row.live ? "open" : "recent";
  return word[0]!.toUpperCase() + word.slice(1);
}

// The row in the tab order: the selected one when listed, else the first selectable.
export function tabStop(rows: readonly Listed[], selectedKey: string | null): string | null {
  if (selectedKey && rows.some((r) => r.key === selectedKey)) return selectedKey;
  return rows.find(selectable)?.key ?? null;
}

// The selectable row a key moves to from `from`, wrapping around, or null for another key.
export function rowAfterKey(rows: readonly Listed[], from: string, key: string): string | null {
  const usable = rows.filter(selectable);
  if (usable.length === 0) return null;
  if (key === "Home") return usable[0]!.key;
  if (key === "End") return usable[usable.length - 1]!.key;
  const step = key === "ArrowDown" || key === "ArrowRight" ? 1 : key === "ArrowUp" || key === "ArrowLeft" ? -1 : 0;
  if (step === 0) return null;
  const at = rows.findIndex((r) => r.key === from);
  for (let i = 1; i <= rows.length; ++i) {
    const row = rows[(((at + step * i) % rows.length) + rows.length) % rows.length]!;
    if (selectable(row)) return row.key;
  }
  return null;
}
