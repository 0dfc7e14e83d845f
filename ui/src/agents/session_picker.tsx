// "Choose a coding session": both clients' session inventories for the project folder, merged,
// ordered and searchable, as a radio group the keyboard walks.
import { useEffect, useRef, useState } from "preact/hooks";

import type { Native } from "../core/native";
import { SearchField } from "../core/search_field";
import {
  inventoryOf, listing, providerName, providers, rowAfterKey, rowState, rowTitle, selectable, tabStop,
  type Inventory, type Listed, type SessionProvider,
} from "./sessions";
import { pickerTexts as t } from "./texts";

type ProviderState = { loading: boolean; inventory: Inventory | null; error: string | null };
type States = Record<SessionProvider, ProviderState>;

const emptyStates = (): States => ({
  claude_code: { loading: false, inventory: null, error: null },
  codex: { loading: false, inventory: null, error: null },
});

export interface SessionPickerProps {
  native: Native;
  enabled: boolean;
  folder: string | null;
  scopeId: string;
  selectedKey: string | null;
  disabled: boolean;
  // The search the dialog keeps: written as it is typed, and shown once the key has painted.
  search: string;
  keepSearch: (text: string) => void;
  showSearch: () => void;
  onOpenRepositories?: (() => void) | undefined;
  onChoose: (session: Listed) => void;
}

export function SessionPicker(props: SessionPickerProps) {
  const { native, folder } = props;
  const key = JSON.stringify([native.available, props.enabled, folder, props.scopeId]);
  const [held, setHeld] = useState<{ key: string; states: States }>({ key, states: emptyStates() });
  const [refreshes, setRefreshes] = useState(0);
  const generation = useRef(0);
  const rowRefs = useRef(new Map<string, HTMLElement>());
  // The inventories belong to one key; another key starts empty.
  const states = held.key === key ? held.states : emptyStates();
  const loading = providers.some((p) => states[p].loading);

  useEffect(() => {
    const token = ++generation.current;
    setHeld({ key, states: emptyStates() });
    if (!native.available || !props.enabled || !folder) return;
    const put = (provider: SessionProvider, state: ProviderState) => {
      if (generation.current !== token) return;
      setHeld((current) => current.key === key
        ? { key, states: { ...current.states, [provider]: state } } : current);
    };
    for (const provider of providers) put(provider, { loading: true, inventory: null, error: null });
    for (const provider of providers) {
      native.invoke("discover_agent_sessions", { request: { provider, workspace: folder, name: null } }).then(
        (reply) => put(provider, { loading: false, inventory: inventoryOf(reply), error: null }),
        () => put(provider, { loading: false, inventory: null, error: `${providerName(provider)}${t.unreadable}` }));
    }
    return () => { if (generation.current === token) ++generation.current; };
  }, [key, refreshes]);

  const rows = listing({ claude_code: states.claude_code.inventory, codex: states.codex.inventory }, props.search);
  const stop = tabStop(rows, props.selectedKey);

  const onRowKey = (row: Listed, event: KeyboardEvent) => {
    const next = rowAfterKey(rows, row.key, event.key);
    if (next === null) return;
    event.preventDefault();
    if (props.disabled) return;
    const target = rows.find((r) => r.key === next)!;
    rowRefs.current.get(next)?.focus();
    props.onChoose(target);
  };

  return (
    <section class="session-picker" aria-labelledby="session-picker-heading">
      <div class="picker-head">
        <div>
          <h3 id="session-picker-heading" class="picker-heading">{t.heading}</h3>
          <p class="picker-lead">{t.lead}</p>
        </div>
        {folder ? (
          <button type="button" class="text-button" aria-label={t.refreshName}
            disabled={props.disabled || !native.available}
            onClick={() => { if (!loading) setRefreshes((n) => n + 1); }}>
            {loading ? t.reading : t.refresh}
          </button>
        ) : null}
      </div>
      {!folder ? (
        <p class="picker-note">
          {t.noFolder}
          {props.onOpenRepositories ? (
            <button type="button" class="text-button" onClick={props.onOpenRepositories}>{t.openRepositories}</button>
          ) : null}
        </p>
      ) : !native.available ? (
        <p class="picker-note">{t.noNative}</p>
      ) : (
        <>
          <SearchField class="picker-search" aria-label={t.search} placeholder={t.searchPlaceholder}
            spellcheck={false} value={props.search} keep={props.keepSearch} show={props.showSearch}
            onKeyDown={(event) => { if (event.key === "Enter") event.preventDefault(); }} />
          <p class="picker-providers" aria-live="polite">
            {providers.map((provider) => {
              const s = states[provider];
              const count = s.inventory && s.inventory.supported ? s.inventory.sessions.length : 0;
              const tail = s.loading ? " · reading" : s.error ? " · unavailable" : ` · ${count}`;
              return (
                <span key={provider} class="picker-provider" data-unavailable={s.error ? "true" : undefined}>
                  {providerName(provider)}{tail}
                </span>
              );
            })}
          </p>
          <div role="radiogroup" aria-label={t.rows} class="session-rows">
            {rows.map((row) => {
              const checked = row.key === props.selectedKey;
              const rowDisabled = props.disabled || !selectable(row);
              return (
                <div key={row.key} role="radio" class="session-row" aria-checked={checked ? "true" : "false"}
                  aria-disabled={rowDisabled ? "true" : undefined} data-key={row.key}
                  tabIndex={row.key === stop ? 0 : -1}
                  ref={(element) => {
                    if (element) rowRefs.current.set(row.key, element);
                    else rowRefs.current.delete(row.key);
                  }}
                  onClick={() => { if (!rowDisabled) props.onChoose(row); }}
                  onKeyDown={(event) => {
                    if ((event.key === " " || event.key === "Enter") && !rowDisabled) {
                      event.preventDefault();
                      props.onChoose(row);
                      return;
                    }
                    onRowKey(row, event);
                  }}>
                  <span class="session-mark" aria-hidden="true">{row.provider === "codex" ? "Cx" : "Cl"}</span>
                  <span class="session-main">
                    <span class="session-title">{rowTitle(row)}</span>
                    <span class="session-state">{rowState(row)}</span>
                    <span class="session-folder" title={row.workspace}>{row.workspace}</span>
                    {selectable(row) ? (
                      <span class="session-id" title={row.session_id}>
                        {providerName(row.provider)} · {row.session_id.slice(0, 12)}
                      </span>
                    ) : <span class="session-id">{t.noId}</span>}
                  </span>
                  <span class="session-pick" aria-hidden="true">{checked ? "✓" : "↗"}</span>
                </div>
              );
            })}
          </div>
          {!loading && rows.length === 0 ? (
            <p class="picker-note">{props.search.trim() !== "" ? t.noMatches : t.none}</p>
          ) : null}
          {providers.map((provider) => {
            const s = states[provider];
            const note = s.error ?? (s.inventory && (!s.inventory.supported || s.inventory.truncated)
              ? `${providerName(provider)}: ${s.inventory.note}` : null);
            return note ? <p key={provider} class="picker-notice" role="status">{note}</p> : null;
          })}
        </>
      )}
    </section>
  );
}
